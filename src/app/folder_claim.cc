#include "app/folder_claim.h"

#include <cerrno>

namespace lumora::app {

std::expected<std::optional<platform::FolderLock>, StartupError> claim_folder(std::string_view product,
                                                                             std::filesystem::path& folder) {
  auto data = platform::resolve_data_folder(product);
  if (!data) return std::unexpected(StartupError{data.error().describe(), StartupCause::DataFolder});
  folder = *data;
  auto lock = platform::FolderLock::take(folder);
  if (!lock && lock.error().code == EWOULDBLOCK) return std::optional<platform::FolderLock>();
  if (!lock) return std::unexpected(StartupError{lock.error().describe(), StartupCause::DataFolder});
  return std::optional<platform::FolderLock>(std::move(*lock));
}

}  // namespace lumora::app
