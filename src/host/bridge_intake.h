#pragma once
// What the host checks on one page message before anything of it runs. Kept apart from the
// web-view code so the order of the checks can be tested without a display.

#include <expected>
#include <optional>
#include <string_view>

#include "host/bridge_protocol.h"

namespace lumora::host {

// How a call is refused before a command sees it: an AppError, or the bridge's own text.
using CallRefusal = std::variant<AppError, std::string>;

// `window_label` names the window whose page sent `text`; `view_address` is the address
// that window's web view shows now. The call when it may go ahead; otherwise its refusal.
std::expected<BridgeCall, CallRefusal> admit_call(std::string_view window_label, std::string_view view_address,
                                                  std::string_view text);

}  // namespace lumora::host
