#include "window/external_links.h"

#include "config/config.h"
#include "url/url.h"

namespace lumora::window {
namespace {

// "localhost." names the same host as "localhost"; a page must not reach the service
// through the fully qualified spelling either.
bool is_service_host(std::string_view host, std::string_view service_host) {
  if (host.ends_with('.') && !service_host.ends_with('.')) host.remove_suffix(1);
  return host == service_host;
}

bool kind_allowed(const Url& url, std::string_view service_host) {
  const std::string& scheme = url.scheme();
  if (scheme == "https") {
    const std::string host = url.hostname();
    return !host.empty() && !is_service_host(host, service_host);
  }
  if (scheme == "mailto" || scheme == "tel") return true;
  if (scheme == "ms-settings") {
    const std::string path = url.pathname();
    return (path == "privacy-webcam" || path == "privacy-microphone") && !url.has_query() && !url.has_fragment();
  }
  return false;
}

}  // namespace

std::optional<std::string> external_link(std::string_view url, std::string_view service_host) {
  if (url.size() > kMaxExternalUrlBytes) return std::nullopt;
  auto parsed = parse_url(url);
  if (!parsed) return std::nullopt;
  if (parsed->has_credentials() || !kind_allowed(*parsed, service_host)) return std::nullopt;
  return parsed->href();
}

std::expected<void, LinkError> open_external(host::UrlOpener& opener, std::string_view url) {
  auto link = external_link(url, config::kServiceHost);
  if (!link) return std::unexpected(LinkError::Refused);
  if (!opener.open(*link)) return std::unexpected(LinkError::OpenFailed);
  return {};
}

std::optional<std::string_view> media_settings_uri(std::string_view device) {
  if (device == "camera") return "ms-settings:privacy-webcam";
  if (device == "microphone") return "ms-settings:privacy-microphone";
  return std::nullopt;
}

}  // namespace lumora::window
