/*
 * Answers the browser-style getters from the stored components and builds the canonical text of a
 * URL. The getters here don't read href_, while equality does, so serialize has to run once all
 * components are set, as the last step of parsing. The default port of a scheme is looked up here
 * too, and the parser uses the same lookup to drop a port that equals it.
 */
#include "url/url.h"

namespace lumora {
namespace {

bool has_tuple_origin(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const { return has_tuple_origin(scheme_) || scheme_ == "file"; }

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

std::string Url::host() const {
  if (host_kind_ == HostKind::None) return "";
  if (port_) return host_ + ":" + std::to_string(*port_);
  return host_;
}

std::string Url::hostname() const { return host_kind_ == HostKind::None ? std::string() : host_; }

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

std::string Url::pathname() const { return path_; }

// A query that is present but empty gives "" here, though serialize still writes its "?".
std::string Url::search() const { return (query_ && !query_->empty()) ? "?" + *query_ : std::string(); }

std::string Url::hash() const { return (fragment_ && !fragment_->empty()) ? "#" + *fragment_ : std::string(); }

std::string Url::origin() const {
  if (scheme_ == "blob") {
    // A blob URL is as trusted as the document that made it, which its path names.
    auto inner = parse_url(path_);
    // The inner URL must be http or https, which also ends the recursion after one level. A path
    // that doesn't parse gives "null".
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (!has_tuple_origin(scheme_)) return "null";
  std::string out = scheme_;
  out += "://";
  out += host_;
  if (port_) {
    out.push_back(':');
    out += std::to_string(*port_);
  }
  return out;
}

void Url::serialize() {
  std::string out = scheme_;
  out.push_back(':');
  if (host_kind_ != HostKind::None) {
    out += "//";
    if (has_credentials()) {
      out += username_;
      // An empty username with a password still gives ":password@", since the colon depends on the
      // password alone.
      if (!password_.empty()) {
        out.push_back(':');
        out += password_;
      }
      out.push_back('@');
    }
    out += host_;
    if (port_) {
      out.push_back(':');
      out += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_segments_ > 1 && path_.starts_with("//")) {
    // Without this "/." the first empty segment would read back as an authority.
    out += "/.";
  }
  out += path_;
  if (query_) {
    out.push_back('?');
    out += *query_;
  }
  if (fragment_) {
    out.push_back('#');
    out += *fragment_;
  }
  href_ = std::move(out);
}

}  // namespace lumora
