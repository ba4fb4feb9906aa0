#include "window/media_permission.h"

#include "host/page_origin.h"

namespace lumora::window {

// The service page is recognised by the same reading of its address as the bridge and the
// command origin guard use, so a camera grant can never reach a page those would refuse.
bool allowed_without_prompt(const MediaRequest& request) {
  if (!request.user_initiated || !(request.microphone || request.camera)) return false;
  return host::classify_page_address(request.address) == host::PageKind::Service;
}

}  // namespace lumora::window
