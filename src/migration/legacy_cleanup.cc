/*
 * Decides whether an uninstall entry describes an older installation that may be removed, and runs
 * its uninstaller. The search takes the first entry that passes the text checks and the file
 * check, then waits for the uninstaller's exit code. System access goes through the functions in
 * CleanupSystem, so the decisions work on plain text and follow Windows path rules on any system.
 * The migration marker is written when no entry is accepted or the uninstaller exits with 0; after
 * any other outcome it stays absent, which lets a later start try again.
 */
#include "migration/legacy_cleanup.h"

#include <cstdio>
#include <thread>

#include "core/encoding.h"

namespace lumora::migration {
namespace {

constexpr std::string_view kWhitespace = " \t\r\n\v\f";

std::string_view trim(std::string_view text) {
  auto first = text.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kWhitespace);
  return text.substr(first, last - first + 1);
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

std::string_view without_trailing_separators(std::string_view text) {
  while (!text.empty() && is_separator(text.back())) text.remove_suffix(1);
  return text;
}

// Independent of the locale. Bytes outside A-Z, including those of multi-byte UTF-8 characters,
// pass unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Trailing separators and ASCII case do not count: "c:\running\" and "C:\Running" are the same
// folder. This compares text only and does not touch the disk.
bool same_folder(std::string_view a, std::string_view b) {
  return equal_ignoring_ascii_case(without_trailing_separators(a), without_trailing_separators(b));
}

// Windows rules: a drive letter with a separator ("C:\"), or a UNC or device path ("\\").
bool is_absolute_windows_path(std::string_view path) {
  if (path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
      path[1] == ':' && is_separator(path[2]))
    return true;
  // "C:Lumora" fails both tests: it has a drive letter but no separator after it, so Windows would
  // resolve it against the current folder of that drive.
  return path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]);
}

// The uninstaller named by an UninstallString: a quoted path with nothing after it, or a
// bare path to an ".exe" (a bare path followed by an argument does not end in ".exe").
std::optional<std::string_view> uninstaller_path(std::string_view uninstall_string) {
  std::string_view text = trim(uninstall_string);
  if (!text.empty() && text.front() == '"') {
    auto closing = text.find('"', 1);
    if (closing == std::string_view::npos) return std::nullopt;
    if (!trim(text.substr(closing + 1)).empty()) return std::nullopt;
    // With the closing quote at index 9, as in "C:\a.exe" in quotes, this takes the 8 characters
    // from index 1. An empty pair of quotes gives an empty path, which the caller's absolute-path
    // check rejects.
    return text.substr(1, closing - 1);
  }
  // The size test comes first because size() - 4 would wrap around on a shorter text.
  if (text.size() <= 3 || !equal_ignoring_ascii_case(text.substr(text.size() - 4), ".exe")) return std::nullopt;
  return text;
}

// Going through char8_t makes the path read the bytes as UTF-8; a plain char string would be read
// in the system's narrow encoding on Windows.
std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_of(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

void write_migration_marker(const CleanupSystem& system) {
  // A marker that cannot be written only means a later run looks again.
  auto folder = system.data_folder();
  if (folder) (void)platform::write_file(*folder / kMigrationMarker, as_bytes(kMigrationMarkerBytes));
}

}  // namespace

std::optional<LegacyInstallation> accept_uninstall_entry(
    const UninstallEntry& entry, const std::optional<std::string>& running_folder,
    const std::function<bool(const std::string&)>& is_regular_file) {
  if (entry.display_name != "Lumora" || entry.publisher != "Lumora") return std::nullopt;
  auto uninstaller = uninstaller_path(entry.uninstall_string);
  if (!uninstaller) return std::nullopt;
  std::string_view install_folder = without_trailing_separators(trim(entry.install_location));
  // The install folder has already lost its trailing separators, so a bare "C:\" arrives here as
  // "C:" and is refused.
  if (!is_absolute_windows_path(*uninstaller) || !is_absolute_windows_path(install_folder)) return std::nullopt;

  auto last_separator = uninstaller->find_last_of("\\/");
  std::string_view file_name = uninstaller->substr(last_separator + 1);
  std::string_view parent = uninstaller->substr(0, last_separator);
  if (!equal_ignoring_ascii_case(file_name, "unins000.exe")) return std::nullopt;
  if (!same_folder(parent, install_folder)) return std::nullopt;
  // Never uninstall the installation this process runs from.
  if (running_folder && same_folder(*running_folder, install_folder)) return std::nullopt;
  std::string uninstaller_text(*uninstaller);
  // The disk is asked last, only about a path that has passed every text rule.
  if (!is_regular_file(uninstaller_text)) return std::nullopt;
  return LegacyInstallation{std::move(uninstaller_text), std::string(install_folder)};
}

CleanupSystem platform_cleanup_system(DataFolderResolver data_folder) {
  return CleanupSystem{
      .data_folder = std::move(data_folder),
      .executable_folder = []() -> std::optional<std::string> {
        auto folder = platform::executable_folder();
        if (!folder) return std::nullopt;
        return utf8_of(*folder);
      },
      .read_entry = [](const RegistryPlace& place) -> std::optional<UninstallEntry> {
        auto key = platform::RegistryKey::open_read_only(place.root, place.view, kUninstallKey);
        if (!key) return std::nullopt;
        // A missing value becomes an empty string, so an incomplete entry is still returned and
        // then fails the acceptance rules.
        return UninstallEntry{
            .display_name = key->string_value("DisplayName").value_or(""),
            .publisher = key->string_value("Publisher").value_or(""),
            .uninstall_string = key->string_value("UninstallString").value_or(""),
            .install_location = key->string_value("InstallLocation").value_or(""),
        };
      },
      .is_regular_file = [](const std::string& path) {
        auto info = platform::file_info(path_from_utf8(path));
        return info && info->regular;
      },
      .run = [](const std::string& program, const std::vector<std::string>& arguments) {
        return platform::run_process(path_from_utf8(program), arguments);
      },
      .report = [](std::string_view line) {
        std::string text(line);
        text += '\n';
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
      },
  };
}

void run_legacy_cleanup(const CleanupSystem& system) {
  const std::optional<std::string> running_folder = system.executable_folder();
  std::optional<LegacyInstallation> legacy;
  for (const RegistryPlace& place : kUninstallPlaces) {
    auto entry = system.read_entry(place);
    if (!entry) continue;
    legacy = accept_uninstall_entry(*entry, running_folder, system.is_regular_file);
    if (legacy) break;
  }
  if (!legacy) {
    write_migration_marker(system);
    return;
  }
  auto exit_code = system.run(legacy->uninstaller, {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"});
  // A process that could not be started has no exit code and takes the same way out as a non-zero
  // one: a report and no marker.
  if (exit_code && *exit_code == 0) {
    write_migration_marker(system);
    return;
  }
  system.report(kCleanupFailedLine);
}

void start_legacy_cleanup(CleanupSystem system) {
  // The thread owns the moved CleanupSystem, so the caller may return at once. Whatever its
  // functions capture by reference must outlive the thread, as nothing waits for it.
  std::thread([system = std::move(system)] { run_legacy_cleanup(system); }).detach();
}

}  // namespace lumora::migration
