// The legacy cleanup against a real registry and a real uninstaller program (Wine in
// CI): entries are written with the system's own reg.exe in the four places the cleanup
// looks, and "unins000.exe" is argument_recorder, which records the arguments it
// received and exits with the code the test asks for.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/encoding.h"
#include "migration/installation_ready.h"
#include "migration/legacy_cleanup.h"
#include "platform/platform.h"
#include "platform/testing/argument_record.h"
#include "platform/windows_support.h"

namespace lumora::migration {
namespace {

namespace fs = std::filesystem;
using platform::windows::narrow;

// Binary mode keeps line endings as written, so a marker can be compared with an exact
// "complete\n". A file that does not exist reads as an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the system folder's own reg.exe by full path and gives back its exit code. When the program
// yields no exit code the result is -1, which a check for 0 also catches.
int reg(std::vector<std::string> arguments) {
  wchar_t system[MAX_PATH];
  ::GetSystemDirectoryW(system, MAX_PATH);
  return platform::run_process(fs::path(system) / L"reg.exe", arguments).value_or(-1);
}

// A place is a hive plus a registry view. root_and_key takes the hive from it and view_switch the
// view, so a reg.exe call needs both to reach the right entry.
enum class Place { CurrentUser64, CurrentUser32, LocalMachine64, LocalMachine32 };

struct Entry {
  Place place;
  std::string display_name = "Lumora";
  std::string publisher = "Lumora";
  std::string uninstall_string;  // filled from the folder when empty
  std::string install_location;
};

std::string root_and_key(Place place) {
  return std::string(place == Place::CurrentUser64 || place == Place::CurrentUser32 ? "HKCU\\" : "HKLM\\") +
         std::string(kUninstallKey);
}
const char* view_switch(Place place) {
  return place == Place::CurrentUser64 || place == Place::LocalMachine64 ? "/reg:64" : "/reg:32";
}

// Exit codes are ignored on purpose, because reg.exe fails when a key does not exist, which is the
// usual case here. These are the machine's real hives: an entry already under this key is deleted
// too.
void remove_all_entries() {
  for (Place place : {Place::CurrentUser64, Place::CurrentUser32, Place::LocalMachine64, Place::LocalMachine32})
    reg({"delete", root_and_key(place), "/f", view_switch(place)});
}

// Makes one reg.exe call per value, with /f so that an existing value is replaced without a
// prompt. The ASSERT only leaves this helper on failure. The calling test is marked failed but
// runs on.
void write_entry(const Entry& entry) {
  const std::string key = root_and_key(entry.place);
  for (auto [name, value] : {std::pair{"DisplayName", entry.display_name}, std::pair{"Publisher", entry.publisher},
                             std::pair{"UninstallString", entry.uninstall_string},
                             std::pair{"InstallLocation", entry.install_location}})
    ASSERT_EQ(reg({"add", key, "/v", name, "/t", "REG_SZ", "/d", value, "/f", view_switch(entry.place)}), 0) << key;
}

// Each test gets a random folder of its own, but the registry entries and the environment
// variables are shared by the user or the process. Tests of this fixture must therefore not run at
// the same time.
class LegacyCleanupOnWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::uint8_t> id(6);
    ASSERT_TRUE(platform::random_bytes(id).has_value());
    root_ = fs::temp_directory_path() / ("lumora-migration-" + to_hex(id));
    data_ = root_ / "LocalAppData" / "Lumora";
    fs::create_directories(data_);
    // An aborted run may have left entries behind, and the cleanup would find those before or
    // instead of the ones a test writes.
    remove_all_entries();
  }
  void TearDown() override {
    remove_all_entries();
    ::SetEnvironmentVariableW(L"LUMORA_RECORD_TO", nullptr);
    ::SetEnvironmentVariableW(L"LUMORA_EXIT_CODE", nullptr);
    // With an error code, a file that is still in use leaves the folder behind instead of throwing
    // out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A legacy installation folder holding the recording uninstaller as "unins000.exe".
  fs::path install(const std::string& name) {
    fs::path folder = root_ / "Programs" / name;
    fs::create_directories(folder);
    // Without an overwrite option the copy throws if the file exists, so a test may install each
    // name only once.
    fs::copy_file(platform::executable_folder().value() / "argument_recorder.exe", folder / "unins000.exe");
    return folder;
  }

  // Sets up the recorder through this process's environment, which the uninstaller has to inherit.
  // Call it before the cleanup runs; a later call changes the exit code for the next run.
  void uninstaller_exits_with(int code) {
    ::SetEnvironmentVariableW(L"LUMORA_RECORD_TO", record().c_str());
    ::SetEnvironmentVariableW(L"LUMORA_EXIT_CODE", std::to_wstring(code).c_str());
  }

  fs::path record() const { return root_ / "uninstaller-arguments.txt"; }

  std::vector<std::string> recorded_arguments() const { return platform::test_support::recorded_arguments(record()); }

  // The real system, except that the one line on standard error is kept for the test.
  CleanupSystem system() {
    CleanupSystem real = platform_cleanup_system(
        [data = data_]() -> std::expected<fs::path, platform::OsError> { return data; });
    // The lambda holds the fixture itself, so the returned system must not be used after the test
    // has ended. The data folder above is captured by value.
    real.report = [this](std::string_view line) { reports_.emplace_back(line); };
    return real;
  }

  bool marker_written() const { return fs::exists(data_ / kMigrationMarker); }

  fs::path root_, data_;
  std::vector<std::string> reports_;
};

// Compared as a whole list, so an extra, missing or reordered argument fails the test.
const std::vector<std::string> kSilent = {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"};

TEST_F(LegacyCleanupOnWindows, NoEntryInAnyOfTheFourPlacesWritesTheMarkerAtOnce) {
  run_legacy_cleanup(system());
  EXPECT_EQ(read_text(data_ / kMigrationMarker), "complete\n");
  EXPECT_TRUE(reports_.empty());
}

TEST_F(LegacyCleanupOnWindows, TheCurrentUsersThirtyTwoBitEntryIsUninstalledSilentlyAndItsExitCodeDecides) {
  const fs::path folder = install("Lumora");
  const std::string folder_text = narrow(folder.native());
  write_entry({.place = Place::CurrentUser32,
               .uninstall_string = "\"" + folder_text + "\\unins000.exe\"",
               .install_location = folder_text + "\\"});

  // First run: the uninstaller starts but exits with 1, so the cleanup leaves no marker and
  // reports one line.
  uninstaller_exits_with(1);
  run_legacy_cleanup(system());
  EXPECT_EQ(recorded_arguments(), kSilent);
  EXPECT_FALSE(marker_written()) << "a failed uninstall is tried again by a later run";
  EXPECT_EQ(reports_, std::vector<std::string>{"Legacy Lumora cleanup could not be completed"});

  // Without this, the arguments checked after the second run could still be those of the first.
  fs::remove(record());
  uninstaller_exits_with(0);
  run_legacy_cleanup(system());
  EXPECT_EQ(recorded_arguments(), kSilent);
  EXPECT_EQ(read_text(data_ / kMigrationMarker), "complete\n");
  // The count is still the one from the failed run, which shows that the successful run reported
  // nothing.
  EXPECT_EQ(reports_.size(), 1u);
}

TEST_F(LegacyCleanupOnWindows, TheThirtyTwoBitViewOfTheMachineIsReadAfterItsRejectedSixtyFourBitEntry) {
  const fs::path good = install("Lumora32"), other = install("Lumora64");
  const std::string good_text = narrow(good.native()), other_text = narrow(other.native());
  // Only the publisher makes this entry unacceptable. Its uninstaller exists and lies inside its
  // install folder.
  write_entry({.place = Place::LocalMachine64, .publisher = "Someone else",
               .uninstall_string = "\"" + other_text + "\\unins000.exe\"", .install_location = other_text});
  // An unquoted path in other letter case is still the uninstaller of this folder.
  std::string upper = good_text;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // bytes of a non-ASCII path can be.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Only the install location is in upper case and ends in a backslash, so the match has to ignore
  // both differences.
  write_entry({.place = Place::LocalMachine32, .uninstall_string = good_text + "\\unins000.exe",
               .install_location = upper + "\\"});
  uninstaller_exits_with(0);
  run_legacy_cleanup(system());
  EXPECT_EQ(recorded_arguments(), kSilent);
  EXPECT_TRUE(marker_written());
  EXPECT_TRUE(reports_.empty());
}

// An entry that is passed over counts as nothing left to do, so the marker is still written. That
// differs from an uninstaller that ran and failed, after which no marker appears.
TEST_F(LegacyCleanupOnWindows, EntriesThatArePassedOverUninstallNothing) {
  const fs::path folder = install("Lumora");
  const std::string f = narrow(folder.native());
  struct Case {
    const char* name;
    Entry entry;
  };
  const std::vector<Case> cases = {
      {"quoted path followed by an argument",
       {.place = Place::CurrentUser64, .uninstall_string = "\"" + f + "\\unins000.exe\" /SILENT", .install_location = f}},
      {"uninstaller outside the install folder",
       {.place = Place::LocalMachine64, .uninstall_string = "\"" + f + "\\unins000.exe\"", .install_location = f + "\\Other"}},
      {"uninstaller missing",
       {.place = Place::LocalMachine32, .uninstall_string = "\"" + f + "\\Gone\\unins000.exe\"", .install_location = f + "\\Gone"}},
      {"running from the legacy folder",
       {.place = Place::CurrentUser64,
        .uninstall_string = "\"" + narrow(platform::executable_folder().value().native()) + "\\unins000.exe\"",
        .install_location = narrow(platform::executable_folder().value().native())}},
  };
  // The running folder needs a real uninstaller for the last case to be refused for the
  // right reason.
  const fs::path beside_test = platform::executable_folder().value() / "unins000.exe";
  // Overwriting lets the test start even if an aborted run left its copy beside the test program.
  fs::copy_file(folder / "unins000.exe", beside_test, fs::copy_options::overwrite_existing);
  // Nothing should run here, but the record path must be set: an uninstaller started by mistake
  // then leaves a file the loop can find.
  uninstaller_exits_with(0);
  for (const Case& c : cases) {
    // Each case starts with no entries and no marker, so what is checked below comes from this
    // case alone. Removing a marker that does not exist is not an error.
    remove_all_entries();
    fs::remove(data_ / kMigrationMarker);
    write_entry(c.entry);
    run_legacy_cleanup(system());
    EXPECT_FALSE(fs::exists(record())) << c.name << ": nothing was run";
    EXPECT_TRUE(marker_written()) << c.name;
  }
  fs::remove(beside_test);
}

TEST_F(LegacyCleanupOnWindows, TheCommandsFirstCallStartsTheCleanupOnItsOwnThread) {
  const fs::path folder = install("Lumora");
  const std::string f = narrow(folder.native());
  write_entry({.place = Place::CurrentUser64, .uninstall_string = "\"" + f + "\\unins000.exe\"", .install_location = f});
  uninstaller_exits_with(0);
  // The data folder is "Lumora" below this one, so pointing LOCALAPPDATA here makes the real
  // resolver arrive at the folder the fixture checks.
  const fs::path local = data_.parent_path();
  ::SetEnvironmentVariableW(L"LOCALAPPDATA", local.c_str());
  DataFolderResolver resolver = [] { return platform::resolve_data_folder("Lumora"); };

  InstallationReady flag;
  // The system is built directly and not by the fixture's system(), whose report refers to the
  // fixture and could be called from a thread that outlives it.
  auto first = mark_installation_ready(flag, resolver, [resolver] {
    start_legacy_cleanup(platform_cleanup_system(resolver));
  });
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->cleanup_scheduled);
  EXPECT_EQ(read_text(data_ / kReadyMarker), "2.0.2\n");
  // The thread is never joined: wait for its marker.
  for (int i = 0; i < 3000 && !marker_written(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop gives up after 3000 sleeps of 10 ms, at least 30 seconds. Without a marker the text
  // is then empty and the test fails instead of hanging.
  EXPECT_EQ(read_text(data_ / kMigrationMarker), "complete\n");
  // The marker depends on the uninstaller's exit code, so once it exists the recorder has finished
  // and its file can be read.
  EXPECT_EQ(recorded_arguments(), kSilent);
  // The same flag is passed again, so this call must succeed without scheduling. The callback
  // turns a second start into a test failure.
  auto second = mark_installation_ready(flag, resolver, [] { ADD_FAILURE() << "scheduled twice"; });
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->cleanup_scheduled);
}

}  // namespace
}  // namespace lumora::migration
