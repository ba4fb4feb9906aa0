#include "commands/origin_guard.h"

#include "config/config.h"
#include "host/page_origin.h"

namespace lumora::commands {

std::expected<void, AppError> judge_origin(const std::optional<std::string>& address) {
  if (!address) return std::unexpected(AppError::of(ErrorCode::internal_error));
  auto origin = host::page_origin(*address);
  if (!origin) return std::unexpected(AppError::of(ErrorCode::internal_error));
  if (!origin->host.empty()) {
    if (origin->scheme == "http" && origin->host == config::kAssetHost && origin->port == 80) return {};
    if (origin->scheme == "https" && origin->host == config::kServiceHost && origin->port == config::kServicePort)
      return {};
    if (origin->scheme == config::kAssetScheme && origin->host == "localhost") return {};
  }
  return std::unexpected(AppError::of(ErrorCode::forbidden_origin));
}

std::expected<void, AppError> check_origin(host::Window& window) { return judge_origin(window.current_address()); }

}  // namespace lumora::commands
