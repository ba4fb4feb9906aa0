#pragma once
// The host's own permission check, run on every page-bridge call before the application
// sees it: which window, which page, which operation. The grant data is page_permissions.h's.

#include <optional>
#include <string>
#include <string_view>

#include "host/bridge_protocol.h"
#include "host/page_permissions.h"

namespace lumora::host {

// The grant a page address falls under, read from classify_page_address (page_origin.h):
// addresses that do not parse are Other, like foreign ones.
Caller classify_page(std::string_view address);

// nullopt when the call may go ahead; otherwise the plain-text refusal for the page.
std::optional<std::string> refuse_call(std::string_view window_label, std::string_view page_address,
                                       BridgeOperation operation, std::string_view command = {});

}  // namespace lumora::host
