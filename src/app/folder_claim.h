#pragma once
// Which Lumora works on the per-user data folder: this one, or one already running. Apart
// from the rest of start-up so that it can be tested with nothing but the platform below it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "app/startup_failure.h"
#include "platform/platform.h"

namespace lumora::app {

// Resolves the per-user data folder of `product` into `folder` (as soon as it is known, so
// that a failure can name it) and takes its lock: the lock when this Lumora is the one,
// std::nullopt when another holds it.
std::expected<std::optional<platform::FolderLock>, StartupError> claim_folder(std::string_view product,
                                                                             std::filesystem::path& folder);

}  // namespace lumora::app
