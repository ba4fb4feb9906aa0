#include "window/media_permission.h"

#include "host/page_origin.h"

namespace lumora::window {

// The service page is recognised by the same reading of its address as the bridge and the
// command origin guard use, so a camera grant can never reach a page those would refuse.
host::MediaAnswer answer_media_request(const host::MediaRequest& request) {
  if (request.document.empty() || request.main_frame_loading) return host::MediaAnswer::Refuse;
  const bool allowed = request.user_initiated && (request.microphone || request.camera) &&
                       host::classify_page_address(request.document) == host::PageKind::Service;
  return allowed ? host::MediaAnswer::Allow : host::MediaAnswer::Ask;
}

}  // namespace lumora::window
