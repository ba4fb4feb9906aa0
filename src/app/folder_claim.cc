#include "app/folder_claim.h"

#include <cerrno>
#include <string>

#include "platform/lock_trust.h"

namespace lumora::app {

std::expected<std::optional<platform::FolderLock>, StartupError> claim_folder(std::string_view product,
                                                                             std::filesystem::path& folder) {
  auto data = platform::resolve_data_folder_for_lock(product);
  if (!data) return std::unexpected(StartupError{data.error().describe(), StartupCause::DataFolder});
  folder = data->path;
  // Not the quiet exit of a second launch, nor a lock to use: another user may be keeping
  // Lumora from starting, or may take the lock as soon as this Lumora lets go of it.
  const auto not_trusted = [&folder](const std::string& why) {
    return std::unexpected(StartupError{"lock " + (folder / "instance.lock").string() + ": not trusted: " + why,
                                        StartupCause::LockNotTrusted});
  };
  if (auto why = platform::lock_file_distrust(folder, false, data->lock_was_exposed)) return not_trusted(*why);
  auto lock = platform::FolderLock::take(folder);
  if (!lock && lock.error().code == EWOULDBLOCK) {
    if (auto why = platform::lock_file_distrust(folder, true, data->lock_was_exposed)) return not_trusted(*why);
    return std::optional<platform::FolderLock>();
  }
  if (!lock) return std::unexpected(StartupError{lock.error().describe(), StartupCause::DataFolder});
  return std::optional<platform::FolderLock>(std::move(*lock));
}

}  // namespace lumora::app
