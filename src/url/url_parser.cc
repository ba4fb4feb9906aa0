// The URL Standard's basic URL parser (without state override: URLs here are parsed whole,
// never edited through setters). It walks bytes of valid UTF-8: every code point the state
// machine looks at is ASCII, and the bytes of any other code point are percent-encoded by
// every encode set, so reading bytes gives the same result as reading code points.

#include <cstddef>

#include "url/host.h"
#include "url/percent.h"
#include "url/url.h"

namespace lumora {

using url_internal::append_percent_encoded;
using url_internal::EncodeSet;
using url_internal::is_ascii_alpha;
using url_internal::is_ascii_digit;

namespace {

// The states of the loop in parse. A state either consumes the current byte or steps p back by
// one, so that the next state sees the same byte again.
enum class State {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
  RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port,
  File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
};

// Lies outside 0..255, the range at() returns for real bytes, so a NUL byte inside the input isn't
// mistaken for the end.
constexpr int kEof = -1;

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Accepts "C|" as well as "C:". The path state rewrites the bar to a colon, so stored paths are
// tested with the stricter check below.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

// The letter pair must be a whole segment: "C:", "C:/x" and "C|?q" match, "C:x" doesn't.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// Lowercases a alone, so b has to be given in lowercase already.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (url_internal::ascii_lower(a[i]) != b[i]) return false;
  }
  return true;
}

// The Path encode set leaves "%" and "." as they are, so "%2e" or "%2E" from the input reaches
// this test unchanged and counts as a dot.
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

}  // namespace

// A friend of Url, whose constructor is private, so it can fill the fields directly. The helpers
// change path_ and path_segments_ together; code that edits one alone would break shorten_path and
// the "/." rule in serialize.
class UrlParser {
 public:
  static std::optional<Url> parse(std::string_view raw, const Url* base);

 private:
  // Adds the slash itself, so callers pass the bare segment. An empty segment turns "/a" into
  // "/a/".
  static void append_segment(Url& url, std::string_view segment) {
    url.path_.push_back('/');
    url.path_.append(segment);
    ++url.path_segments_;
  }

  // Returns a view into url.path_, valid until that path changes. For "/C:/x" the next slash is at
  // index 3, so two characters from index 1 give "C:". An opaque path has a count of 0 and gives
  // an empty view.
  static std::string_view first_segment(const Url& url) {
    if (url.path_segments_ == 0) return {};
    const std::string_view path = url.path_;
    const std::size_t end = path.find('/', 1);
    return path.substr(1, end == std::string_view::npos ? path.npos : end - 1);
  }

  // Drops the last segment: "/a/b" becomes "/a", and "/a" becomes "". A drive letter that is the
  // sole segment of a file URL stays, so ".." can't climb above it.
  static void shorten_path(Url& url) {
    if (url.scheme_ == "file" && url.path_segments_ == 1 &&
        is_normalized_windows_drive_letter(first_segment(url))) {
      return;
    }
    // With no segment there may be no slash to find, and resizing to npos would throw.
    if (url.path_segments_ == 0) return;
    url.path_.resize(url.path_.rfind('/'));
    --url.path_segments_;
  }

  static void clear_path(Url& url) {
    url.path_.clear();
    url.path_segments_ = 0;
  }

  // Takes the opaque flag along with the text, since the flag decides how path_ is to be read.
  static void copy_path(Url& url, const Url& from) {
    url.path_ = from.path_;
    url.path_segments_ = from.path_segments_;
    url.opaque_path_ = from.opaque_path_;
  }

  static void copy_authority(Url& url, const Url& from) {
    url.username_ = from.username_;
    url.password_ = from.password_;
    url.host_kind_ = from.host_kind_;
    url.host_ = from.host_;
    url.port_ = from.port_;
  }

  static void set_host(Url& url, url_internal::ParsedHost host) {
    url.host_kind_ = host.kind;
    url.host_ = std::move(host.serialized);
  }

  static void set_empty_host(Url& url) {
    url.host_kind_ = HostKind::Empty;
    url.host_.clear();
  }
};

std::optional<Url> UrlParser::parse(std::string_view raw, const Url* base) {
  // Leading and trailing C0 controls and spaces go, then every tab and newline.
  std::string input;
  {
    // Repair comes first because the loop below works on single bytes and relies on them forming
    // valid UTF-8.
    const std::string valid = url_internal::to_valid_utf8(raw);
    std::size_t begin = 0, end = valid.size();
    while (begin < end && static_cast<unsigned char>(valid[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(valid[end - 1]) <= 0x20) --end;
    input.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      if (valid[i] != '\t' && valid[i] != '\n' && valid[i] != '\r') input.push_back(valid[i]);
    }
  }

  Url url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  bool special = false;
  const auto n = static_cast<std::ptrdiff_t>(input.size());
  // Signed, because stepping back from the first byte makes p -1 until the loop's ++p returns it
  // to 0.
  std::ptrdiff_t p = 0;
  auto at = [&](std::ptrdiff_t i) -> int {
    return (i >= 0 && i < n) ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)]) : kEof;
  };
  // Clamped to n, so asking at the end of input gives an empty view instead of an out-of-range
  // exception.
  auto rest = [&](std::ptrdiff_t i) -> std::string_view {
    return std::string_view(input).substr(static_cast<std::size_t>(std::min(i, n)));
  };

  // Runs once more with p == n, where c is kEof, so that each state can finish its pending buffer.
  for (;; ++p) {
    const int c = at(p);
    // A backslash counts as a slash just for special schemes; elsewhere it is ordinary host or
    // credential text.
    const bool ends_authority = c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\');
    switch (state) {
      case State::SchemeStart:
        if (c != kEof && is_ascii_alpha(static_cast<char>(c))) {
          buffer.push_back(url_internal::ascii_lower(static_cast<char>(c)));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (c != kEof && (is_ascii_alpha(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c)) ||
                          c == '+' || c == '-' || c == '.')) {
          buffer.push_back(url_internal::ascii_lower(static_cast<char>(c)));
        } else if (c == ':') {
          // A moved-from string has an unspecified value, so the buffer is cleared before the next
          // state uses it.
          url.scheme_ = std::move(buffer);
          buffer.clear();
          special = is_special_scheme(url.scheme_);
          if (url.scheme_ == "file") {
            state = State::File;
          } else if (special && base != nullptr && base->scheme_ == url.scheme_) {
            // With a base of the same special scheme, "https:x" is a relative reference; without
            // one, x is read as the host.
            state = State::SpecialRelativeOrAuthority;
          } else if (special) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            // No slash after the colon, as in "mailto:x", means the rest is plain text and not a
            // list of segments.
            url.opaque_path_ = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // A byte that can't be in a scheme, as in "a b", means there was no scheme. The loop's
          // ++p turns -1 into 0, and the whole input is read again as a reference.
          p = -1;  // start over from the first code point
        }
        break;

      case State::NoScheme:
        // Without a base there is nothing to resolve against, and an opaque path has no segments
        // to resolve, so such a base takes just a new fragment.
        if (base == nullptr || (base->opaque_path_ && c != '#')) return std::nullopt;
        if (base->opaque_path_) {
          url.scheme_ = base->scheme_;
          special = is_special_scheme(url.scheme_);
          copy_path(url, *base);
          url.query_ = base->query_;
          // The "#" is consumed here, so the fragment starts empty and replaces the base's.
          url.fragment_.emplace();
          state = State::Fragment;
        } else {
          state = base->scheme_ == "file" ? State::File : State::Relative;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        // base can't be null here: both ways into this state have tested it.
        url.scheme_ = base->scheme_;
        special = is_special_scheme(url.scheme_);
        if (c == '/' || (special && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          // Everything but the fragment is taken over first and then cut back. Empty input
          // therefore gives the base without its fragment, and "?q" keeps the path but replaces
          // the query.
          copy_authority(url, *base);
          copy_path(url, *base);
          url.query_ = base->query_;
          if (c == '?') {
            url.query_.emplace();
            state = State::Query;
          } else if (c == '#') {
            url.fragment_.emplace();
            state = State::Fragment;
          } else if (c != kEof) {
            url.query_.reset();
            // Resolving "c" against the path "/a/b" leaves "/a", to which the path state adds
            // "/c".
            shorten_path(url);
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (special && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          // A single slash keeps the base's authority but none of its path, so the path starts out
          // empty.
          copy_authority(url, *base);
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        // Both slashes are skipped when present; otherwise the byte is handed on, so missing
        // slashes are tolerated.
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        // Skips any further run of slashes and backslashes. The end of input also leaves this
        // state, and the empty host is rejected later.
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // An earlier "@" turns out to be part of the credentials. "a@b@" first stores "a", then
          // adds "%40b", giving the username "a%40b"; the Userinfo set doesn't encode "%", so this
          // isn't escaped twice.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            // The first colon alone separates username from password. Later ones are encoded, so
            // "u:p:q" has the password "p%3Aq".
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_percent_encoded(password_token_seen ? url.password_ : url.username_,
                                   static_cast<unsigned char>(b), EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (ends_authority) {
          // Credentials with no host after them are a failure for every scheme.
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          // Goes back to the start of the host, which was read here in case an "@" followed. For
          // "u@ab/" p is 4 and the buffer holds 2 bytes, so p becomes 1 and the loop moves it to
          // 2, the "a". This works because buffer bytes match input bytes one for one.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Host:
        // A colon inside brackets belongs to an IPv6 address: in "[::1]:80" just the last one
        // starts the port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = url_internal::parse_host(buffer, !special);
          if (!host) return std::nullopt;
          set_host(url, std::move(*host));
          buffer.clear();
          state = State::Port;
        } else if (ends_authority) {
          --p;
          if (buffer.empty()) {
            if (special) return std::nullopt;
            set_empty_host(url);
          } else {
            auto host = url_internal::parse_host(buffer, !special);
            if (!host) return std::nullopt;
            set_host(url, std::move(*host));
          }
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Port:
        if (c != kEof && is_ascii_digit(static_cast<char>(c))) {
          buffer.push_back(static_cast<char>(c));
        } else if (ends_authority) {
          // A colon with no digits after it is accepted and leaves the port unset.
          if (!buffer.empty()) {
            std::uint32_t value = 0;
            for (char d : buffer) {
              value = value * 10 + static_cast<std::uint32_t>(d - '0');
              // Checked after each digit, so value stays below 655360 and can't overflow however
              // long the input is. Leading zeros are harmless: "0080" is 80.
              if (value > 65535) return std::nullopt;
            }
            const auto port = static_cast<std::uint16_t>(value);
            // The scheme's default is stored as no port, so a URL with the port written out and
            // one without it serialize alike and compare equal.
            if (default_port(url.scheme_) == port) {
              url.port_.reset();
            } else {
              url.port_ = port;
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return std::nullopt;
        }
        break;

      case State::File:
        url.scheme_ = "file";
        special = true;
        // Set before any branch, so a file URL has an empty host rather than none and serializes
        // with "//".
        set_empty_host(url);
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base != nullptr && base->scheme_ == "file") {
          url.host_kind_ = base->host_kind_;
          url.host_ = base->host_;
          copy_path(url, *base);
          url.query_ = base->query_;
          if (c == '?') {
            url.query_.emplace();
            state = State::Query;
          } else if (c == '#') {
            url.fragment_.emplace();
            state = State::Fragment;
          } else if (c != kEof) {
            url.query_.reset();
            // A drive letter replaces the base's whole path; anything else replaces just its last
            // segment.
            if (!starts_with_windows_drive_letter(rest(p))) {
              shorten_path(url);
            } else {
              clear_path(url);
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base != nullptr && base->scheme_ == "file") {
            url.host_kind_ = base->host_kind_;
            url.host_ = base->host_;
            const std::string_view drive = first_segment(*base);
            // Keeps the base's drive for a path from the root: "/x" against the path "/C:/a" gives
            // "/C:/x". If the input names its own drive, that one is used.
            if (!starts_with_windows_drive_letter(rest(p)) && is_normalized_windows_drive_letter(drive)) {
              append_segment(url, drive);
            }
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          // What looked like a host is a drive. The buffer isn't cleared, and the host stays empty
          // as the file state set it.
          if (is_windows_drive_letter(buffer)) {
            state = State::Path;  // the buffer carries on as the first path segment
          } else if (buffer.empty()) {
            set_empty_host(url);
            state = State::PathStart;
          } else {
            auto host = url_internal::parse_host(buffer, false);
            if (!host) return std::nullopt;
            // For files "localhost" means the same as no host, so both forms end up with the same
            // text.
            if (host->kind == HostKind::Domain && host->serialized == "localhost") {
              set_empty_host(url);
            } else {
              set_host(url, std::move(*host));
            }
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::PathStart:
        // A special URL gets at least "/" as its path: at the end of input p steps back, and the
        // path state adds an empty segment. Other schemes may keep an empty path.
        if (special) {
          state = State::Path;
          // A slash is consumed because append_segment writes its own.
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query_.emplace();
          state = State::Query;
        } else if (c == '#') {
          url.fragment_.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          if (is_double_dot(buffer)) {
            shorten_path(url);
            // At the end of the path a dot segment leaves a trailing slash: "/a/b/.." gives "/a/".
            // Before a slash nothing is added, because the next segment brings its own.
            if (!slash) append_segment(url, "");
          } else if (is_single_dot(buffer)) {
            if (!slash) append_segment(url, "");
          } else {
            // Just the first segment of a file path can be a drive, so "C|" becomes "C:" there and
            // stays unchanged further down.
            if (url.scheme_ == "file" && url.path_segments_ == 0 && is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            append_segment(url, buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query_.emplace();
            state = State::Query;
          } else if (c == '#') {
            url.fragment_.emplace();
            state = State::Fragment;
          }
        } else {
          append_percent_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url.query_.emplace();
          state = State::Query;
        } else if (c == '#') {
          url.fragment_.emplace();
          state = State::Fragment;
        } else if (c == ' ') {
          // A space right before the query or fragment is encoded so the path can never end
          // in a space that would be lost when the URL is read back.
          const int next = at(p + 1);
          url.path_ += (next == '?' || next == '#') ? "%20" : " ";
        } else if (c != kEof) {
          // The C0Control set is the smallest one, so quotes, angle brackets and the like stay
          // literal in an opaque path.
          append_percent_encoded(url.path_, static_cast<unsigned char>(c), EncodeSet::C0Control);
        }
        break;

      case State::Query:
        if (c == '#') {
          url.fragment_.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          // The sets differ in the apostrophe, which is encoded for special schemes and kept for
          // others.
          append_percent_encoded(*url.query_, static_cast<unsigned char>(c),
                                 special ? EncodeSet::SpecialQuery : EncodeSet::Query);
        }
        break;

      case State::Fragment:
        if (c != kEof) {
          append_percent_encoded(*url.fragment_, static_cast<unsigned char>(c), EncodeSet::Fragment);
        }
        break;
    }
    // A state that steps back at the end of input leaves p at n - 1, so the loop goes on and the
    // next state sees kEof too. It ends once a state accepts kEof without stepping back.
    if (p >= n) break;
  }

  // Has to come last, since href_ is built from the finished components and isn't updated
  // afterwards.
  url.serialize();
  return url;
}

std::optional<Url> parse_url(std::string_view input, const Url* base) { return UrlParser::parse(input, base); }

}  // namespace lumora
