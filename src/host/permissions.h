#pragma once
// The host's own permission check, run on every page-bridge call before the application
// sees it: which window, which page, which operation. The grant data is config.h's.

#include <optional>
#include <string>
#include <string_view>

#include "app/config.h"

namespace lumora::host {

// What a page asks the bridge for.
enum class BridgeOperation {
  Invoke,    // an application command, named by `command`
  Listen,    // subscribe to an application event
  Unlisten,  // drop a subscription
};

// Local page: the asset scheme on host "localhost". Service page: https, the service
// host, the service port. Anything else (including addresses that do not parse) is Other.
config::Caller classify_page(std::string_view address);

// nullopt when the call may go ahead; otherwise the plain-text refusal for the page.
std::optional<std::string> refuse_call(std::string_view window_label, std::string_view page_address,
                                       BridgeOperation operation, std::string_view command = {});

}  // namespace lumora::host
