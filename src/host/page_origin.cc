#include "host/page_origin.h"

#include "url/url.h"

namespace lumora::host {

std::optional<PageOrigin> page_origin(std::string_view address) {
  auto url = parse_url(address);
  if (!url) return std::nullopt;
  return PageOrigin{url->scheme(), url->hostname(), url->port_or_default()};
}

}  // namespace lumora::host
