/*
 * Turns the page kind that the host's classifier finds for an address into leave to act or an
 * AppError, with check_origin supplying the window's current address.
 */
#include "commands/origin_guard.h"

#include "host/page_origin.h"

namespace lumora::commands {

std::expected<void, AppError> judge_origin(const std::optional<std::string>& address) {
  if (!address) return std::unexpected(AppError::of(ErrorCode::internal_error));
  switch (host::classify_page_address(*address)) {
    case host::PageKind::Local:
    case host::PageKind::Service:
      return {};
    case host::PageKind::Foreign:
      return std::unexpected(AppError::of(ErrorCode::forbidden_origin));
    case host::PageKind::Unreadable:
      return std::unexpected(AppError::of(ErrorCode::internal_error));
  }
  // Reached for a kind outside the enumerators, which is refused like an unreadable address.
  return std::unexpected(AppError::of(ErrorCode::internal_error));
}

std::expected<void, AppError> check_origin(host::Window& window) { return judge_origin(window.current_address()); }

}  // namespace lumora::commands
