// The marker files and the acceptance rules of a legacy uninstall entry, on any system:
// the registry and the uninstaller are stand-ins here (the real ones run under Wine in
// migration_windows_test.cc); the data folder and its files are real.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "migration/installation_ready.h"
#include "migration/legacy_cleanup.h"

namespace lumora::migration {
namespace {

namespace fs = std::filesystem;
using platform::RegistryRoot;
using platform::RegistryView;

// A file that is missing or cannot be opened reads as an empty string, which the wait in the last
// test relies on. Binary mode keeps "\n" as it is on disk, so marker bytes compare exactly.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A real temporary folder for one test, created on construction and deleted with its contents on
// destruction, also when a failed ASSERT leaves the test early.
class DataFolder {
 public:
  DataFolder() {
    // The clock's tick count in the name keeps folders of successive tests apart.
    path_ = fs::temp_directory_path() /
            ("lumora-migration-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(path_);
  }
  ~DataFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  // The resolver holds its own copy of the path, so it stays usable on another thread without
  // referring to this object.
  DataFolderResolver resolver() const {
    return [path = path_]() -> std::expected<fs::path, platform::OsError> { return path; };
  }
  fs::path ready() const { return path_ / kReadyMarker; }
  fs::path complete() const { return path_ / kMigrationMarker; }

 private:
  fs::path path_;
};

// --- mark_installation_ready ---

TEST(MarkInstallationReady, FirstCallWritesTheReadyMarkerAndSchedulesTheCleanupOnce) {
  DataFolder data;
  InstallationReady flag;
  // Stands in for the cleanup. The callback runs inside the call, so the count is final as soon as
  // the call returns.
  int started = 0;
  auto result = mark_installation_ready(flag, data.resolver(), [&] { ++started; });
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->ready);
  EXPECT_TRUE(result->cleanup_scheduled);
  EXPECT_EQ(started, 1);
  EXPECT_EQ(read_text(data.ready()), std::string("2.0.2\n"));
  EXPECT_TRUE(flag.is_set());

  // A second call in the same process touches nothing.
  fs::remove(data.ready());
  // The marker was removed just before, so a second write would show up as the file coming back.
  auto again = mark_installation_ready(flag, data.resolver(), [&] { ++started; });
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->ready);
  EXPECT_FALSE(again->cleanup_scheduled);
  EXPECT_EQ(started, 1);
  EXPECT_FALSE(fs::exists(data.ready()));
}

TEST(MarkInstallationReady, ACompletedMigrationRewritesTheReadyMarkerAndSchedulesNothing) {
  DataFolder data;
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // call. It is 28 bytes long against the 6 of the new marker; writing over it without truncating
  // would leave 22 stale bytes behind.
  std::ofstream(data.ready(), std::ios::binary) << "stale content that is longer";
  std::ofstream(data.complete(), std::ios::binary) << "complete\n";
  InstallationReady flag;
  int started = 0;
  auto result = mark_installation_ready(flag, data.resolver(), [&] { ++started; });
  ASSERT_TRUE(result.has_value());
  // The completed marker stops only the cleanup; the ready marker is written before that check and
  // so is renewed each time.
  EXPECT_FALSE(result->cleanup_scheduled);
  EXPECT_EQ(started, 0);
  EXPECT_EQ(read_text(data.ready()), std::string("2.0.2\n")) << "truncated, not appended";
}

TEST(MarkInstallationReady, AFolderNamedLikeTheMigrationMarkerDoesNotCount) {
  DataFolder data;
  // The path exists but is not a regular file, so the migration does not count as completed and
  // the cleanup still starts.
  fs::create_directory(data.complete());
  InstallationReady flag;
  int started = 0;
  auto result = mark_installation_ready(flag, data.resolver(), [&] { ++started; });
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->cleanup_scheduled);
  EXPECT_EQ(started, 1);
}

// The flag is set before the work that fails, so the second call finds it set and reports success
// without trying again. The cleanup starts in neither call.
TEST(MarkInstallationReady, FailuresReachTheFirstCallOnly) {
  struct Case {
    const char* name;
    bool folder_resolves;
    ReadyError expected;
  };
  for (const Case& c : {Case{"no data folder", false, ReadyError::DataFolderUnavailable},
                        Case{"marker cannot be written", true, ReadyError::ReadyMarkerNotWritten}}) {
    DataFolder data;
    // A folder in the marker's place makes writing it fail.
    fs::create_directory(data.ready());
    // The folder standing in the marker's place is there in both cases. With a failing resolver
    // the error is still DataFolderUnavailable, because the data folder is resolved before the
    // marker is written.
    DataFolderResolver resolver = data.resolver();
    if (!c.folder_resolves)
      resolver = [] { return std::expected<fs::path, platform::OsError>(std::unexpected(platform::OsError{ENOENT, "resolve", {}})); };
    InstallationReady flag;
    int started = 0;
    auto first = mark_installation_ready(flag, resolver, [&] { ++started; });
    ASSERT_FALSE(first.has_value()) << c.name;
    EXPECT_EQ(first.error(), c.expected) << c.name;
    auto second = mark_installation_ready(flag, resolver, [&] { ++started; });
    // This success says only that the flag was already set; the ready marker was never written.
    ASSERT_TRUE(second.has_value()) << c.name;
    EXPECT_FALSE(second->cleanup_scheduled) << c.name;
    EXPECT_EQ(started, 0) << c.name;
  }
}

TEST(MarkInstallationReady, ConcurrentCallsDoTheWorkOnce) {
  DataFolder data;
  InstallationReady flag;
  // Atomic because the callback and the count after it run on the eight calling threads.
  std::atomic<int> started = 0, scheduled = 0;
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] {
      auto result = mark_installation_ready(flag, data.resolver(), [&] { ++started; });
      // The seven callers that lose the race also get a result, with cleanup_scheduled false, so
      // only the winner adds to this count.
      if (result && result->cleanup_scheduled) ++scheduled;
    });
  // The threads use data, flag and the counters by reference, so they must end before these go out
  // of scope and before the counts are read.
  for (auto& t : callers) t.join();
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(scheduled.load(), 1);
}

// --- accept_uninstall_entry ---

const UninstallEntry kGood{
    .display_name = "Lumora",
    .publisher = "Lumora",
    .uninstall_string = "\"C:\\Program Files (x86)\\Lumora\\unins000.exe\"",
    .install_location = "C:\\Program Files (x86)\\Lumora\\",
};

// Each case is one entry with the folder the process runs from and the installation expected,
// where nullopt means the entry is refused. Most cases change kGood in one respect, so that a
// refusal points to a single rule.
TEST(AcceptUninstallEntry, Rules) {
  struct Case {
    const char* name;
    UninstallEntry entry;
    std::optional<std::string> running_folder;
    std::optional<LegacyInstallation> expected;
  };
  // The folder has no trailing separator although kGood's install location ends in one: acceptance
  // strips it.
  const LegacyInstallation kLegacy{"C:\\Program Files (x86)\\Lumora\\unins000.exe",
                                   "C:\\Program Files (x86)\\Lumora"};
  // Works on a copy, so a change made for one case does not leak into the next.
  auto with = [](auto change) {
    UninstallEntry e = kGood;
    change(e);
    return e;
  };
  const std::vector<Case> cases = {
      {"the entry an installer leaves", kGood, "C:\\Users\\u\\AppData\\Local\\Programs\\Lumora", kLegacy},
      {"running folder unknown", kGood, std::nullopt, kLegacy},
      {"other publisher", with([](auto& e) { e.publisher = "Lumora Ltd"; }), std::nullopt, std::nullopt},
      {"publisher in other case", with([](auto& e) { e.publisher = "lumora"; }), std::nullopt, std::nullopt},
      {"other display name", with([](auto& e) { e.display_name = "Lumora 1.9"; }), std::nullopt, std::nullopt},
      {"empty values", UninstallEntry{}, std::nullopt, std::nullopt},
      {"quoted path followed by an argument",
       with([](auto& e) { e.uninstall_string = "\"C:\\Program Files (x86)\\Lumora\\unins000.exe\" /SILENT"; }),
       std::nullopt, std::nullopt},
      {"quoted path followed by blanks",
       with([](auto& e) { e.uninstall_string = "  \"C:\\Program Files (x86)\\Lumora\\unins000.exe\"  \t"; }),
       std::nullopt, kLegacy},
      {"no closing quote",
       with([](auto& e) { e.uninstall_string = "\"C:\\Program Files (x86)\\Lumora\\unins000.exe"; }),
       std::nullopt, std::nullopt},
      {"unquoted plain path",
       with([](auto& e) { e.uninstall_string = "C:\\Program Files (x86)\\Lumora\\unins000.exe"; }),
       std::nullopt, kLegacy},
      {"unquoted path followed by an argument",
       with([](auto& e) { e.uninstall_string = "C:\\Program Files (x86)\\Lumora\\unins000.exe /SILENT"; }),
       std::nullopt, std::nullopt},
      {"unquoted path, extension in capitals",
       with([](auto& e) { e.uninstall_string = "C:\\Program Files (x86)\\Lumora\\UNINS000.EXE"; }), std::nullopt,
       LegacyInstallation{"C:\\Program Files (x86)\\Lumora\\UNINS000.EXE", "C:\\Program Files (x86)\\Lumora"}},
      {"other file name", with([](auto& e) { e.uninstall_string = "\"C:\\Program Files (x86)\\Lumora\\unins001.exe\""; }),
       std::nullopt, std::nullopt},
      {"uninstaller outside the install folder",
       with([](auto& e) { e.uninstall_string = "\"C:\\Program Files (x86)\\Other\\unins000.exe\""; }), std::nullopt,
       std::nullopt},
      {"uninstaller in a sub-folder of the install folder",
       with([](auto& e) { e.uninstall_string = "\"C:\\Program Files (x86)\\Lumora\\bin\\unins000.exe\""; }),
       std::nullopt, std::nullopt},
      {"relative uninstaller", with([](auto& e) {
         // Both values are relative and agree with each other, and the file is in the set below,
         // so only the absolute-path rule can refuse this entry.
         e.uninstall_string = "Lumora\\unins000.exe";
         e.install_location = "Lumora";
       }),
       std::nullopt, std::nullopt},
      {"relative install folder", with([](auto& e) { e.install_location = "Program Files (x86)\\Lumora"; }),
       std::nullopt, std::nullopt},
      {"install folder with trailing separators, other case and blanks",
       with([](auto& e) { e.install_location = "  c:\\PROGRAM FILES (X86)\\lumora\\/\\ "; }), std::nullopt,
       LegacyInstallation{"C:\\Program Files (x86)\\Lumora\\unins000.exe", "c:\\PROGRAM FILES (X86)\\lumora"}},
      {"forward slashes", with([](auto& e) {
         // Forward slashes count as separators when the path is split and when the folder's end is
         // stripped, but the accepted text keeps them as written.
         e.uninstall_string = "C:/Lumora/unins000.exe";
         e.install_location = "C:/Lumora/";
       }),
       std::nullopt, LegacyInstallation{"C:/Lumora/unins000.exe", "C:/Lumora"}},
      {"UNC install", with([](auto& e) {
         e.uninstall_string = "\"\\\\server\\apps\\Lumora\\unins000.exe\"";
         e.install_location = "\\\\server\\apps\\Lumora";
       }),
       std::nullopt, LegacyInstallation{"\\\\server\\apps\\Lumora\\unins000.exe", "\\\\server\\apps\\Lumora"}},
      {"running from the legacy folder", kGood, "c:\\program files (x86)\\LUMORA\\", std::nullopt},
      {"running from a folder that only starts like it", kGood, "C:\\Program Files (x86)\\Lumora2", kLegacy},
      {"uninstaller missing", with([](auto& e) { e.uninstall_string = "\"C:\\Program Files (x86)\\Lumora\\missing\\unins000.exe\""; e.install_location = "C:\\Program Files (x86)\\Lumora\\missing"; }),
       std::nullopt, std::nullopt},
  };
  // Files that exist for these cases. Paths that must be refused by a text rule, such as the ones
  // in "Other" and "bin", "unins001.exe" and the relative one, are listed on purpose: otherwise
  // the missing file would refuse them and hide a broken rule. Only the path in "missing" is left
  // out, to test the file check itself.
  const std::set<std::string> files = {
      "C:\\Program Files (x86)\\Lumora\\unins000.exe", "C:\\Program Files (x86)\\Lumora\\UNINS000.EXE",
      "C:\\Program Files (x86)\\Other\\unins000.exe", "C:\\Program Files (x86)\\Lumora\\unins001.exe",
      "C:\\Program Files (x86)\\Lumora\\bin\\unins000.exe", "Lumora\\unins000.exe", "C:/Lumora/unins000.exe",
      "\\\\server\\apps\\Lumora\\unins000.exe"};
  // The set compares exactly, unlike Windows, which is why the spelling in capitals has its own
  // line above.
  auto exists = [&](const std::string& path) { return files.contains(path); };
  for (const Case& c : cases) {
    EXPECT_EQ(accept_uninstall_entry(c.entry, c.running_folder, exists), c.expected) << c.name;
  }
}

// --- run_legacy_cleanup, above a stand-in registry and uninstaller ---

struct FakeSystem {
  std::map<std::pair<RegistryRoot, RegistryView>, UninstallEntry> registry;
  std::set<std::string> files;
  std::optional<std::string> running_folder;
  // Holds either an exit code or the error of a program that could not be started; the default is
  // a successful uninstall.
  std::expected<int, platform::OsError> exit_code = 0;
  std::vector<std::pair<RegistryRoot, RegistryView>> visited;
  std::vector<std::pair<std::string, std::vector<std::string>>> runs;
  std::vector<std::string> reports;

  // The returned functions refer to this object, so it must outlive the CleanupSystem and any
  // cleanup using it. Changes to the fields between runs take effect at once.
  CleanupSystem system(const DataFolder& data) {
    return CleanupSystem{
        .data_folder = data.resolver(),
        .executable_folder = [this] { return running_folder; },
        .read_entry = [this](const RegistryPlace& place) -> std::optional<UninstallEntry> {
          // Recorded before the lookup, so places without an entry count as visited too.
          visited.emplace_back(place.root, place.view);
          auto it = registry.find({place.root, place.view});
          if (it == registry.end()) return std::nullopt;
          return it->second;
        },
        .is_regular_file = [this](const std::string& path) { return files.contains(path); },
        .run = [this](const std::string& program, const std::vector<std::string>& arguments) {
          runs.emplace_back(program, arguments);
          return exit_code;
        },
        .report = [this](std::string_view line) { reports.emplace_back(line); },
    };
  }
};

// A well-formed entry for the folder. It is accepted only if the test also lists its
// "unins000.exe" among the files and does not run from that folder.
UninstallEntry entry_in(const std::string& folder) {
  return UninstallEntry{"Lumora", "Lumora", "\"" + folder + "\\unins000.exe\"", folder};
}

TEST(LegacyCleanup, NoEntryAnywhereWritesTheMarkerAtOnceAfterLookingInAllFourPlaces) {
  DataFolder data;
  FakeSystem fake;
  // Called directly and not through start_legacy_cleanup, so it runs on this thread and the
  // results can be checked straight after.
  run_legacy_cleanup(fake.system(data));
  EXPECT_EQ(read_text(data.complete()), std::string("complete\n"));
  using P = std::pair<RegistryRoot, RegistryView>;
  EXPECT_EQ(fake.visited, (std::vector<P>{{RegistryRoot::CurrentUser, RegistryView::Bit64},
                                         {RegistryRoot::CurrentUser, RegistryView::Bit32},
                                         {RegistryRoot::LocalMachine, RegistryView::Bit64},
                                         {RegistryRoot::LocalMachine, RegistryView::Bit32}}));
  EXPECT_TRUE(fake.runs.empty());
  EXPECT_TRUE(fake.reports.empty());
}

// The same registry is used for each outcome of the uninstaller; only an exit code of 0 may leave
// the marker, and any other outcome leaves one report line instead.
TEST(LegacyCleanup, TheFirstAcceptedEntryIsUninstalledAndItsExitCodeDecidesTheMarker) {
  struct Case {
    const char* name;
    std::expected<int, platform::OsError> exit_code;
    bool marker;
  };
  for (const Case& c : {Case{"exit code 0", 0, true}, Case{"exit code 1", 1, false},
                        Case{"cannot start", std::unexpected(platform::OsError{ENOENT, "spawn", {}}), false}}) {
    DataFolder data;
    FakeSystem fake;
    // A rejected entry first (other publisher), then two acceptable ones: the first wins.
    fake.registry[{RegistryRoot::CurrentUser, RegistryView::Bit64}] = entry_in("C:\\Rejected");
    // The file of this entry exists and its paths are valid, so the publisher alone causes the
    // refusal.
    fake.registry[{RegistryRoot::CurrentUser, RegistryView::Bit64}].publisher = "Someone";
    fake.registry[{RegistryRoot::LocalMachine, RegistryView::Bit64}] = entry_in("C:\\Lumora64");
    fake.registry[{RegistryRoot::LocalMachine, RegistryView::Bit32}] = entry_in("C:\\Lumora32");
    fake.files = {"C:\\Rejected\\unins000.exe", "C:\\Lumora64\\unins000.exe", "C:\\Lumora32\\unins000.exe"};
    fake.exit_code = c.exit_code;
    run_legacy_cleanup(fake.system(data));
    // An ASSERT, because the checks below index the first run.
    ASSERT_EQ(fake.runs.size(), 1u) << c.name;
    EXPECT_EQ(fake.runs[0].first, "C:\\Lumora64\\unins000.exe") << c.name;
    EXPECT_EQ(fake.runs[0].second, (std::vector<std::string>{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"}));
    // The three places are the refused entry, the empty 32-bit view of the current user and the
    // accepted 64-bit machine entry; the 32-bit machine view is not read.
    EXPECT_EQ(fake.visited.size(), 3u) << c.name << ": the search ends at the first accepted entry";
    EXPECT_EQ(fs::exists(data.complete()), c.marker) << c.name;
    EXPECT_EQ(fake.reports, c.marker ? std::vector<std::string>{}
                                     : std::vector<std::string>{"Legacy Lumora cleanup could not be completed"})
        << c.name;
  }
}

// Follows one data folder through four application starts: two failed uninstalls, a successful
// one, and a start that finds the work done.
TEST(LegacyCleanup, AfterAFailedUninstallTheNextRunSchedulesAgain) {
  DataFolder data;
  FakeSystem fake;
  fake.registry[{RegistryRoot::CurrentUser, RegistryView::Bit32}] = entry_in("C:\\Lumora");
  fake.files = {"C:\\Lumora\\unins000.exe"};
  fake.exit_code = 1;
  for (int run = 0; run < 2; ++run) {
    // Each application run has its own flag.
    InstallationReady flag;
    // The cleanup runs inside the callback, so its marker is written or left out before the next
    // start looks for it.
    auto result = mark_installation_ready(flag, data.resolver(), [&] { run_legacy_cleanup(fake.system(data)); });
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->cleanup_scheduled) << "run " << run;
  }
  // Both failures left no marker, so the uninstaller ran once per start.
  EXPECT_EQ(fake.runs.size(), 2u);
  fake.exit_code = 0;
  // The third start still schedules, as the marker is missing when it looks; its cleanup then
  // exits with 0 and writes it.
  InstallationReady third;
  EXPECT_TRUE(mark_installation_ready(third, data.resolver(), [&] { run_legacy_cleanup(fake.system(data)); })->cleanup_scheduled);
  EXPECT_EQ(read_text(data.complete()), std::string("complete\n"));
  InstallationReady fourth;
  EXPECT_FALSE(mark_installation_ready(fourth, data.resolver(), [&] { run_legacy_cleanup(fake.system(data)); })->cleanup_scheduled);
  // The fourth start found the marker and did not call the cleanup, so the count stays at the
  // three earlier runs.
  EXPECT_EQ(fake.runs.size(), 3u);
}

// Entries exist but none is accepted, which counts the same as having no entry: no uninstaller
// runs and the marker is written.
TEST(LegacyCleanup, PassedOverEntriesAndTheRunningInstallationLeaveNothingToUninstall) {
  DataFolder data;
  FakeSystem fake;
  fake.registry[{RegistryRoot::CurrentUser, RegistryView::Bit64}] = entry_in("C:\\Gone");  // no uninstaller file
  fake.registry[{RegistryRoot::LocalMachine, RegistryView::Bit32}] = entry_in("C:\\Running");
  fake.files = {"C:\\Running\\unins000.exe"};
  // Differs from the entry's "C:\Running" in case and by a trailing separator, and must still be
  // recognised as the same folder.
  fake.running_folder = "c:\\running\\";
  run_legacy_cleanup(fake.system(data));
  EXPECT_TRUE(fake.runs.empty());
  EXPECT_EQ(read_text(data.complete()), std::string("complete\n"));
}

// --- the real platform of this system ---

TEST(LegacyCleanup, OnThisSystemARealCleanupThreadWritesTheMarker) {
  DataFolder data;
  InstallationReady flag;
  // The cleanup gets a resolver of its own with a copy of the path, so the detached thread does
  // not use the local data object.
  auto result = mark_installation_ready(flag, data.resolver(), [&] {
    start_legacy_cleanup(platform_cleanup_system(data.resolver()));
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->cleanup_scheduled);
  // The thread is never joined: wait for its marker (no registry here, so nothing to run).
  for (int i = 0; i < 1000 && read_text(data.complete()).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait ends at the first content or after 1000 pauses of 10 ms, about 10 seconds, so a
  // marker that never comes fails here and does not hang the test. It waits for content because
  // the file can exist before its bytes are written.
  EXPECT_EQ(read_text(data.complete()), std::string("complete\n"));
}

}  // namespace
}  // namespace lumora::migration
