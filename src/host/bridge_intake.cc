#include "host/bridge_intake.h"

#include "host/page_origin.h"
#include "host/permissions.h"

namespace lumora::host {

std::expected<BridgeCall, CallRefusal> admit_call(std::string_view window_label, std::string_view view_address,
                                                  std::string_view text) {
  auto call = parse_bridge_call(text);
  if (!call) return std::unexpected(call.error());
  // A call sent just before a navigation must be judged as the page that sent it.
  if (page_changed_during_call(view_address, call->page)) return std::unexpected("The page changed during the call.");
  if (auto refusal = refuse_call(window_label, view_address, call->operation, call->command))
    return std::unexpected(std::move(*refusal));
  return call;
}

}  // namespace lumora::host
