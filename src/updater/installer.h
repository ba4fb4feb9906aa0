#pragma once
// Starting a verified installer. On Linux the package is an executable installer: it is
// written into a new private folder (mode 0700, unpredictable name) under the user's
// runtime folder ($XDG_RUNTIME_DIR, else $TMPDIR, else /tmp), made executable, and started
// detached from Lumora (its own session, no inherited descriptors, standard input from
// /dev/null) with the quiet flag "--quiet".

#include <expected>
#include <filesystem>
#include <span>
#include <cstdint>

namespace lumora::updater {

inline constexpr const char* kQuietFlag = "--quiet";
inline constexpr const char* kInstallerName = "lumora-installer";

enum class InstallerError { NoFolder, WriteFailed, StartFailed };

// REQUIRES: `package` verified. Nothing is left behind when this fails.
std::expected<std::filesystem::path, InstallerError> start_installer(std::span<const std::uint8_t> package);

}  // namespace lumora::updater
