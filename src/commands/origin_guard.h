#pragma once
// The origin guard every command runs after decoding and before its body: only the local
// pages and the service's own pages may act.

#include <expected>
#include <optional>
#include <string>

#include "core/app_error.h"
#include "host/services.h"

namespace lumora::commands {

// The rules on an address are the host's (host::classify_page_address): local pages and
// service pages pass. No address or one that does not parse: internal_error; anything
// else: forbidden_origin.
std::expected<void, AppError> judge_origin(const std::optional<std::string>& address);

// Asks the window for its web view's current address (from any thread; the host answers
// inline on the UI thread and through the UI thread otherwise) and judges it.
std::expected<void, AppError> check_origin(host::Window& window);

}  // namespace lumora::commands
