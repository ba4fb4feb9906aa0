// mark_installation_ready through the real command table: the origin guard in front, the
// result object in its member order, and a failed marker as internal_error once.

#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "config/build_settings.h"
#include "commands/fake_window.h"
#include "commands/table.h"
#include "migration/installation_ready.h"

namespace lumora::migration {
namespace {

namespace fs = std::filesystem;
using commands::Outcome;

// Points the per-user data folder (<base>/Lumora) at a scratch base for the test's life:
// $XDG_DATA_HOME on Linux, %LOCALAPPDATA% on Windows, each read as the platform reads it.
class DataHomeOverride {
 public:
  explicit DataHomeOverride(const fs::path& base) {
#ifdef _WIN32
    DWORD size = ::GetEnvironmentVariableW(kName, nullptr, 0);
    // Zero means the variable is not set, and saved_ then stays empty. Otherwise the size includes
    // the terminating null.
    if (size > 0) {
      std::wstring old(size, L'\0');
      // The second call returns the length without the terminator, so the resize cuts it off: for
      // a value of 10 characters the calls return 11 and then 10.
      old.resize(::GetEnvironmentVariableW(kName, old.data(), size));
      saved_ = std::move(old);
    }
    ::SetEnvironmentVariableW(kName, base.c_str());
#else
    // Copied into a string at once, because the pointer from getenv may no longer be valid after
    // the setenv below.
    if (const char* old = std::getenv(kName)) saved_ = old;
    ::setenv(kName, base.c_str(), 1);
#endif
  }
  // An empty saved_ means the variable did not exist, so it is removed again and not left behind
  // as an empty value.
  ~DataHomeOverride() {
#ifdef _WIN32
    ::SetEnvironmentVariableW(kName, saved_ ? saved_->c_str() : nullptr);
#else
    if (saved_) ::setenv(kName, saved_->c_str(), 1); else ::unsetenv(kName);
#endif
  }

 private:
#ifdef _WIN32
  static constexpr const wchar_t* kName = L"LOCALAPPDATA";
#else
  static constexpr const char* kName = "XDG_DATA_HOME";
#endif
  std::optional<fs::path::string_type> saved_;
};

// Runs the real row against a scratch data folder. The environment change is process-wide, so
// tests of this fixture must not run in parallel threads.
class MigrationRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock's tick count gives each test its own folder, so markers left by another run cannot
    // satisfy a check.
    folder_ = fs::temp_directory_path() /
              ("lumora-rows-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(folder_);
    data_home_.emplace(folder_);
    state_.add<InstallationReady>(flag_);
    window_.address = std::string(config::kServiceOrigin) + "/app?native=1";
  }
  // The wait is limited to 500 steps of 10 ms, about 5 seconds, after which teardown goes on
  // without the marker. With the flag unset no cleanup was started, and there is nothing to wait
  // for.
  void TearDown() override {
    // A cleanup thread started by the test resolves the data folder when it writes its
    // marker: let it finish before the environment changes back.
    if (flag_->is_set())
      for (int i = 0; i < 500 && !fs::exists(folder_ / "Lumora" / kMigrationMarker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Reset by hand, since members are destroyed only after TearDown: the variable must stop
    // naming the folder before the folder is deleted.
    data_home_.reset();
    fs::remove_all(folder_);
  }

  std::string call(const StateRegistry& state) {
    commands::CommandTable table(commands::migration_commands(), state, services_, tasks_);
    std::promise<Outcome> answer;
    table.handle("mark_installation_ready", Json::object(), &window_,
                 [&](Outcome outcome) { answer.set_value(std::move(outcome)); });
    Outcome outcome = answer.get_future().get();
    if (outcome) return "ok " + outcome->dump();
    if (auto* text = std::get_if<std::string>(&outcome.error())) return "text " + *text;
    return "error " + std::get<AppError>(outcome.error()).to_json();
  }
  std::string call() { return call(state_); }

  fs::path folder_;
  std::optional<DataHomeOverride> data_home_;
  // Shared with the registry, so the tests can see whether the command body reached the flag.
  std::shared_ptr<InstallationReady> flag_ = std::make_shared<InstallationReady>();
  StateRegistry state_;
  host::Services services_;
  ThreadPool tasks_{1};
  commands::testing::FakeWindow window_;
};

TEST_F(MigrationRowsTest, TheServicePageMarksOnceAndOtherPagesLeaveTheFlagAlone) {
  // The refused call comes first: had it set the flag, the service page's call below would report
  // cleanupScheduled as false.
  window_.address = "https://foreign.test/app";
  EXPECT_EQ(call(), "error {\"code\":\"forbidden_origin\",\"message\":\"This page cannot use desktop features.\"}");
  EXPECT_FALSE(flag_->is_set());

  window_.address = std::string(config::kServiceOrigin) + "/app?native=1";
  EXPECT_EQ(call(), "ok {\"ready\":true,\"cleanupScheduled\":true}");
  // Opened in binary so that the line ending is compared exactly on Windows too.
  std::ifstream ready(folder_ / "Lumora" / kReadyMarker, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(ready), {}), "2.0.2\n");
  EXPECT_EQ(call(), "ok {\"ready\":true,\"cleanupScheduled\":false}");
}

TEST_F(MigrationRowsTest, NoDataFolderIsAnInternalErrorForTheFirstCallOnly) {
  // The temporary stream closes at the end of this statement, so the file is in place before the
  // call and no folder of that name can be created.
  std::ofstream(folder_ / "Lumora") << "a file where the data folder belongs";
  EXPECT_EQ(call(), "error {\"code\":\"internal_error\",\"message\":\"A desktop component could not complete this request.\"}");
  // The flag stays set although the marker could not be written, so a repeated call reports ready
  // without trying again or scheduling a cleanup.
  EXPECT_EQ(call(), "ok {\"ready\":true,\"cleanupScheduled\":false}");
  // No cleanup thread will write the marker TearDown looks for, since scheduling failed. The
  // folder and marker are made by hand to spare it the full wait.
  fs::remove(folder_ / "Lumora");
  fs::create_directory(folder_ / "Lumora");
  std::ofstream(folder_ / "Lumora" / kMigrationMarker) << "complete\n";  // lets TearDown go at once
}

TEST_F(MigrationRowsTest, WithoutItsStateTheCallIsRejectedInPlainText) {
  StateRegistry empty;
  // "manager" is the label the row gives to needs<InstallationReady>. The body does not run, so
  // the flag stays unset.
  EXPECT_EQ(call(empty), "text Command mark_installation_ready cannot reach its state manager.");
  EXPECT_FALSE(flag_->is_set());
}

}  // namespace
}  // namespace lumora::migration
