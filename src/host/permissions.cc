/*
 * Settles whether a page-bridge call may go ahead: the page's address is reduced to a Caller, that
 * and the window label pick a grant, and the grant is held against the operation. Without a grant
 * the operation is never looked at.
 */
#include "host/permissions.h"

#include "host/page_origin.h"

namespace lumora::host {

Caller classify_page(std::string_view address) {
  switch (classify_page_address(address)) {
    case PageKind::Local:
      return Caller::LocalPage;
    case PageKind::Service:
      return Caller::ServicePage;
    case PageKind::Foreign:
    case PageKind::Unreadable:
      return Caller::Other;
  }
  return Caller::Other;
}

std::optional<std::string> refuse_call(std::string_view window_label, std::string_view page_address,
                                       BridgeOperation operation, std::string_view command) {
  const Grant* grant = grant_for(window_label, classify_page(page_address));
  if (!grant) return "This page may not use the desktop bridge.";
  switch (operation) {
    case BridgeOperation::Invoke:
      // A command the grant withholds gets the same answer as one that does not exist.
      if (!grant->application_commands || !is_application_command(command))
        return "Command " + std::string(command) + " not found.";
      return std::nullopt;
    case BridgeOperation::Listen:
    case BridgeOperation::Unlisten:
      if (grant->host_operations == HostOperations::None) return "This page may not listen to events.";
      return std::nullopt;
  }
  return "This page may not use the desktop bridge.";
}

}  // namespace lumora::host
