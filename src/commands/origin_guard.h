#pragma once
// The origin guard every command runs after decoding and before its body: only the local
// pages and the service's own pages may act.

#include <expected>
#include <optional>
#include <string>

#include "core/app_error.h"
#include "host/services.h"

namespace lumora::commands {

// The rules on an address: allowed are http + the local asset host + port 80 (the
// Windows asset host), https + the service host + the service port, and the custom
// asset scheme + host "localhost" on any port. No address or one that does not parse:
// internal_error; anything else: forbidden_origin.
std::expected<void, AppError> judge_origin(const std::optional<std::string>& address);

// Asks the window for its web view's current address (from any thread; the host answers
// inline on the UI thread and through the UI thread otherwise) and judges it.
std::expected<void, AppError> check_origin(host::Window& window);

}  // namespace lumora::commands
