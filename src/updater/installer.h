#pragma once
// Starting a verified installer. The package is an executable installer: it is written
// into a new private folder with an unpredictable name under the user's temporary folder
// and started detached from Lumora with the quiet flag, so that it runs without its user
// interface and outlives Lumora.
//  - Linux: the folder (mode 0700) under $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp; the
//    installer is made executable and started in its own session, with no inherited
//    descriptors and standard input from /dev/null, as "lumora-installer --quiet".
//  - Windows: the folder under the user's temporary folder (%TEMP%, as GetTempPathW finds
//    it) with a protected access list that grants the current user alone, which the
//    installer file inherits; started with CreateProcessW, no inherited handles, no
//    console, as "lumora-installer.exe /quiet".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

namespace lumora::updater {

#if defined(_WIN32)
inline constexpr const char* kQuietFlag = "/quiet";
inline constexpr const char* kInstallerName = "lumora-installer.exe";
#else
inline constexpr const char* kQuietFlag = "--quiet";
inline constexpr const char* kInstallerName = "lumora-installer";
#endif

enum class InstallerError { NoFolder, WriteFailed, StartFailed };

// REQUIRES: `package` verified. Nothing is left behind when this fails.
std::expected<std::filesystem::path, InstallerError> start_installer(std::span<const std::uint8_t> package);

}  // namespace lumora::updater
