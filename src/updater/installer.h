#pragma once
// Starting a verified installer. The package is written into a new private folder with an
// unpredictable name under the user's temporary folder, and the installer is started
// detached from Lumora in quiet mode, so that it runs without a user interface of its own
// and outlives Lumora.
//  - Linux: the package is a Debian package, written as "lumora-update.deb" into a folder
//    (mode 0700) under $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp. The installer is Lumora's
//    own lumora-update-installer (package_install.h), installed beside it in
//    <prefix>/libexec/lumora/, started in its own session, with no inherited descriptors and
//    standard input from /dev/null, as
//      lumora-update-installer --quiet <package> --after <Lumora's pid> -- <Lumora> <arguments>
//    so that it can start this Lumora again, with the same arguments, once it is done.
//  - Windows: the folder under the user's temporary folder (%TEMP%, as GetTempPathW finds
//    it) with a protected access list that grants the current user alone, which the
//    installer file inherits; started with CreateProcessW, no inherited handles, no
//    console, as "lumora-installer.exe /quiet".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace lumora::updater {

#if defined(_WIN32)
inline constexpr const char* kQuietFlag = "/quiet";
inline constexpr const char* kInstallerName = "lumora-installer.exe";
#else
inline constexpr const char* kQuietFlag = "--quiet";
inline constexpr const char* kInstallerName = "lumora-update.deb";
inline constexpr const char* kInstallerProgram = "lumora-update-installer";
#endif

enum class InstallerError { NoFolder, WriteFailed, StartFailed };

// True when this program is the one Lumora's package installed, so that installing a newer
// package replaces it (Linux: dpkg's file list of the package names this program's path).
// Windows: always true.
bool installed_from_package();

// REQUIRES: `package` verified. Nothing is left behind when this fails.
std::expected<std::filesystem::path, InstallerError> start_installer(std::span<const std::uint8_t> package);

#if !defined(_WIN32)
// The same with the installer program and what it starts again named: start_installer uses
// the installed program and this Lumora's own path and arguments.
std::expected<std::filesystem::path, InstallerError> start_installer(std::span<const std::uint8_t> package,
                                                                     const std::filesystem::path& program,
                                                                     const std::vector<std::string>& restart);
#endif

}  // namespace lumora::updater
