#include "window/media_permission.h"

#include "config/config.h"
#include "url/url.h"

namespace lumora::window {

bool allowed_without_prompt(const MediaRequest& request) {
  if (!request.user_initiated || !(request.microphone || request.camera)) return false;
  auto url = parse_url(request.address);
  if (!url || url->scheme() != "https") return false;
  return url->hostname() == config::kServiceHost && url->port_or_default() == config::kServicePort;
}

}  // namespace lumora::window
