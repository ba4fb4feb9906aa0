#include "host/page_origin.h"

#include "config/config.h"
#include "url/url.h"

namespace lumora::host {

std::optional<PageOrigin> page_origin(std::string_view address) {
  auto url = parse_url(address);
  if (!url) return std::nullopt;
  return PageOrigin{url->scheme(), url->hostname(), url->port_or_default()};
}

PageKind classify_page_address(std::string_view address) {
  auto origin = page_origin(address);
  if (!origin) return PageKind::Unreadable;
  if (origin->host.empty()) return PageKind::Foreign;
  // On Linux the embedded pages live only on the custom scheme: a plain-http "local asset
  // host" would be whatever server some local process runs on that port, so none is admitted.
  if (origin->scheme == config::kAssetScheme && origin->host == config::kAssetHost) return PageKind::Local;
  if (origin->scheme == "https" && origin->host == config::kServiceHost && origin->port == config::kServicePort)
    return PageKind::Service;
  return PageKind::Foreign;
}

bool page_changed_during_call(std::string_view view_address, std::string_view calling_document) {
  return classify_page_address(view_address) != classify_page_address(calling_document);
}

}  // namespace lumora::host
