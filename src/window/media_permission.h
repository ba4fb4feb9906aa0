#pragma once
// Which camera and microphone requests the service's own pages get without a prompt, which
// the person decides, and which are refused outright.

#include "host/host.h"

namespace lumora::window {

// Allow: the committed document is a page of the service (https, the service host, the
// service port) asking, right after the user acted, for the microphone or the camera.
// Refuse: no document has committed yet, or a main-frame load is on its way, so the
// document that asks may be gone before anyone could answer for it. Ask: everything else.
host::MediaAnswer answer_media_request(const host::MediaRequest& request);

}  // namespace lumora::window
