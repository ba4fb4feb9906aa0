#pragma once
// A parsed URL, exactly as the WHATWG URL Standard's basic URL parser produces it. Every
// decision about which page may call a command or which link may leave the app is made on
// these values, so they must agree with what the web view itself computes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumora {

enum class HostKind {
  None,    // no host at all ("mailto:x", "sc:/path")
  Empty,   // an empty host ("file:///tmp", "sc:///x")
  Domain,  // an ASCII domain after IDNA, lowercase
  IPv4,
  IPv6,
  Opaque,  // the percent-encoded host of a non-special URL
};

// An immutable, successfully parsed URL. Cheap to copy; holds no references.
class Url {
 public:
  // The serialised URL: the normalised text the parser produced.
  const std::string& href() const { return href_; }

  // The URL Standard's API view, each exactly as the URL interface of a browser returns it.
  std::string protocol() const { return scheme_ + ":"; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  std::string host() const;      // hostname plus ":port" when a port is given
  std::string hostname() const;  // "" when there is no host
  std::string port() const;      // "" for no port or the scheme's default port
  std::string pathname() const;
  std::string search() const;    // "" for an absent or empty query, else "?" + query
  std::string hash() const;      // "" for an absent or empty fragment, else "#" + fragment
  // The serialised origin: "scheme://host[:port]" for http(s), ws(s) and ftp, the inner
  // URL's origin for "blob:" URLs of http(s), and "null" for every opaque origin.
  std::string origin() const;

  // Typed views for security decisions.
  const std::string& scheme() const { return scheme_; }  // lowercase, no colon
  bool is_special() const;  // http, https, ws, wss, ftp or file
  HostKind host_kind() const { return host_kind_; }
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }
  std::optional<std::uint16_t> port_number() const { return port_; }  // explicit, non-default
  // The explicit port, else the scheme's default port (80, 443, 21), else nullopt.
  std::optional<std::uint16_t> port_or_default() const;
  bool has_opaque_path() const { return opaque_path_; }
  // Absent and empty differ: "https://a/x?" has an empty query, "https://a/x" none.
  bool has_query() const { return query_.has_value(); }
  bool has_fragment() const { return fragment_.has_value(); }
  // Without the leading "?" / "#". REQUIRES: has_query() / has_fragment().
  const std::string& query() const { return *query_; }
  const std::string& fragment() const { return *fragment_; }

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend class UrlParser;
  Url() = default;
  void serialize();

  std::string scheme_;
  std::string username_;
  std::string password_;
  HostKind host_kind_ = HostKind::None;
  std::string host_;  // serialised host; meaningful unless host_kind_ is None
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  // An opaque path as is; otherwise every segment preceded by "/" ("" for no segments).
  std::string path_;
  std::size_t path_segments_ = 0;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;
};

// Parses input (any bytes; ill-formed UTF-8 is read as U+FFFD) against an optional base URL.
// Nullopt where the URL Standard returns failure. base is only read during the call.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

// The default port of a special scheme, or nullopt ("file" and every other scheme).
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace lumora
