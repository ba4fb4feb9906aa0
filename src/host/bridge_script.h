#pragma once
// The page side of the bridge, injected at document start into the top frame only.
//
// Two scripts, two script worlds. The page's own world gets `window.__LUMORA__`:
//   invoke(command, args) -> Promise of the command's JSON result; rejects with the
//     AppError object {code, message} or, for the bridge's own refusals, a plain string.
//   listen(event, handler) -> Promise of an unlisten function; handler({event, id, payload}).
// The privileged relay lives in a private world that page script cannot enter; only it can
// reach the native message handler. The two talk through DOM events on the top document,
// which a frame of another origin cannot touch, and the relay stamps each call with the
// document's address so the host can tell which page sent it. A call whose text is longer
// than limits::kMaxBridgeCallBytes is neither parsed nor posted by the relay: it posts that
// length alone (a number), which the host refuses as an invalid request once it has judged
// the sender, and the answer goes to the call whose id ends the text.

#include <string_view>

namespace lumora::host {

inline constexpr const char* kBridgeWorld = "lumora-bridge";
inline constexpr const char* kBridgeHandler = "lumora";

std::string_view page_api_script();  // page world
std::string_view relay_script();     // private world

}  // namespace lumora::host
