#pragma once
// Whether the lock file of the data folder (FolderLock) stands for this user's own Lumora.
// A lock file is only as trustworthy as who could reach it: one that another user owns,
// or could open before the folder was made private, may be held by that user to keep
// Lumora from starting.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace lumora::platform {

// The data folder exactly as resolve_data_folder gives it, and whether, before it was made
// private, other users could write in it (and so leave a lock file of their own) or open
// its lock file (and so hold it). Windows: the user's own profile, never exposed.
struct ResolvedDataFolder {
  std::filesystem::path path;
  bool lock_was_exposed = false;
};
std::expected<ResolvedDataFolder, OsError> resolve_data_folder_for_lock(std::string_view product);

// Why the lock file in `folder` must not be taken for this user's Lumora, if it must not:
// it belongs to another user or is not a plain file; or it is `held` by someone and others
// could open it, now or (`exposed`) before the folder was made private. No file: nullopt.
// Windows: always nullopt.
std::optional<std::string> lock_file_distrust(const std::filesystem::path& folder, bool held, bool exposed);

}  // namespace lumora::platform
