#pragma once
// Removal of a legacy installation: the uninstall entry an earlier major version left in
// the registry is checked, its uninstaller run silently, and "2.x-migration-complete"
// records that nothing is left to uninstall. Runs once per process at most, on a thread
// of its own, and reports to nobody but standard error.

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "migration/installation_ready.h"
#include "platform/platform.h"

namespace lumora::migration {

inline constexpr std::string_view kUninstallKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Lumora_is1";
inline constexpr std::string_view kCleanupFailedLine = "Legacy Lumora cleanup could not be completed";

// The four string values of an uninstall entry; a value that is missing or not a string
// reads as empty.
struct UninstallEntry {
  std::string display_name;
  std::string publisher;
  std::string uninstall_string;
  std::string install_location;
};

// An accepted entry: absolute Windows paths as UTF-8 text.
struct LegacyInstallation {
  std::string uninstaller;     // ends in "unins000.exe"
  std::string install_folder;  // without trailing separators
  friend bool operator==(const LegacyInstallation&, const LegacyInstallation&) = default;
};

struct RegistryPlace {
  platform::RegistryRoot root;
  platform::RegistryView view;
};

// The order in which the entry is looked for.
inline constexpr std::array<RegistryPlace, 4> kUninstallPlaces = {{
    {platform::RegistryRoot::CurrentUser, platform::RegistryView::Bit64},
    {platform::RegistryRoot::CurrentUser, platform::RegistryView::Bit32},
    {platform::RegistryRoot::LocalMachine, platform::RegistryView::Bit64},
    {platform::RegistryRoot::LocalMachine, platform::RegistryView::Bit32},
}};

// The legacy installation an entry describes, or nullopt when the entry is not one to
// act on: wrong name or publisher, an uninstall command that is not a bare or quoted
// path to "unins000.exe" inside the install folder, an installation this process runs
// from (`running_folder`, nullopt when unknown), or an uninstaller that is not a regular
// file. Paths follow Windows rules whatever system this runs on.
std::optional<LegacyInstallation> accept_uninstall_entry(
    const UninstallEntry& entry, const std::optional<std::string>& running_folder,
    const std::function<bool(const std::string&)>& is_regular_file);

// What the cleanup asks of the system. platform_cleanup_system() gives the real one;
// tests of the logic above the platform give their own.
struct CleanupSystem {
  DataFolderResolver data_folder;
  std::function<std::optional<std::string>()> executable_folder;  // UTF-8; nullopt when unknown
  // The entry at one place; nullopt when its key cannot be opened.
  std::function<std::optional<UninstallEntry>(const RegistryPlace&)> read_entry;
  std::function<bool(const std::string&)> is_regular_file;
  std::function<std::expected<int, platform::OsError>(const std::string& program,
                                                      const std::vector<std::string>& arguments)>
      run;
  std::function<void(std::string_view line)> report;  // one line on standard error
};

CleanupSystem platform_cleanup_system(DataFolderResolver data_folder);

// Finds the first acceptable entry in kUninstallPlaces order and runs its uninstaller
// with "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", waiting as long as it takes.
// Writes "2.x-migration-complete" when there was nothing to uninstall or the uninstaller
// exited with 0; otherwise reports kCleanupFailedLine and leaves the marker unwritten
// so that a later run tries again.
void run_legacy_cleanup(const CleanupSystem& system);

// run_legacy_cleanup on a new operating-system thread that is never joined.
void start_legacy_cleanup(CleanupSystem system);

}  // namespace lumora::migration
