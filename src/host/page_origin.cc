// TEMPORARY stand-in until the project's WHATWG parser (src/url) lands: enough of the
// parser for the addresses a web view reports (absolute, already serialised by the
// engine). Swap the body for url::parse_url(...) and delete the helpers below.
#include "host/page_origin.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace lumora::host {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

}  // namespace

std::optional<PageOrigin> page_origin(std::string_view address) {
  // Leading and trailing C0 controls and spaces are stripped by the WHATWG parser.
  while (!address.empty() && static_cast<unsigned char>(address.front()) <= 0x20) address.remove_prefix(1);
  while (!address.empty() && static_cast<unsigned char>(address.back()) <= 0x20) address.remove_suffix(1);
  const auto colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(address[0])))
    return std::nullopt;
  for (char c : address.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  PageOrigin origin{lower(address.substr(0, colon)), {}, std::nullopt};
  std::string_view rest = address.substr(colon + 1);
  if (!rest.starts_with("//")) {
    if (is_special(origin.scheme)) return std::nullopt;
    return origin;  // e.g. about:blank, data: — no host
  }
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return std::nullopt;
      port = tail.substr(1);
    }
  } else if (auto c = authority.find(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty() && is_special(origin.scheme) && origin.scheme != "file") return std::nullopt;
  if (host.find_first_of(" %<>^|") != std::string_view::npos) return std::nullopt;
  origin.host = is_special(origin.scheme) ? lower(host) : std::string(host);
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (error != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
    origin.port = static_cast<std::uint16_t>(value);
    if (origin.port == default_port(origin.scheme)) origin.port = default_port(origin.scheme);
  } else {
    origin.port = default_port(origin.scheme);
  }
  return origin;
}

}  // namespace lumora::host
