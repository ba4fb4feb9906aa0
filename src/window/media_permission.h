#pragma once
// Which camera and microphone requests the service's own pages get without a prompt.

#include <string_view>

namespace lumora::window {

struct MediaRequest {
  std::string_view address;  // the requesting page
  bool microphone = false;
  bool camera = false;
  bool user_initiated = false;  // the user acted on the page just before
};

// True when the request is allowed without asking: a page of the service (https, the
// service host, the service port) asking, right after the user acted, for the microphone
// or the camera. Everything else is the user's decision (the host asks).
bool allowed_without_prompt(const MediaRequest& request);

}  // namespace lumora::window
