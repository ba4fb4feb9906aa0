// Start-up opens the cache beside the boot page's loading, and the page may run before the
// cache is open: its calls wait for the state they need and then succeed, and the window
// shows only once start-up is done. Everything it keeps is readable by its user alone.

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "tests/e2e/desktop_session.h"

namespace lumora::e2e {
namespace {

Json ok(Json value) { return Json{{"outcome", "ok"}, {"value", std::move(value)}}; }

TEST(StartupWait, CallsMadeWhileTheCacheStillOpensWaitForItAndSucceed) {
  DesktopSession session({.scenario = "early_calls.js", .hold_keyring = true});
  ASSERT_TRUE(session.start());
  // The boot page's one-second fallback opens /app while the keyring holds start-up back.
  ASSERT_TRUE(session.wait_for_report("/app calling before the cache is open", report_of_type("calling", "/app"), 40s));

  // An answer while the keyring is held could only be a failure for want of the cache.
  std::this_thread::sleep_for(2s);
  for (const Json& report : session.reports())
    EXPECT_NE(report.value("type", ""), "early_calls") << "answered before the cache was open: " << report.dump();
  EXPECT_FALSE(session.window()) << "the window showed before start-up was done";
  EXPECT_TRUE(session.lumora_running());

  ASSERT_TRUE(session.release_keyring());
  auto answered = session.wait_for_report("the early calls' answers", report_of_type("early_calls", "/app"), 40s);
  ASSERT_TRUE(answered);
  const Json& r = (*answered)["results"];
  EXPECT_EQ(r["put_json"], ok(nullptr));
  EXPECT_EQ(r["resume_uploads"], ok(Json::array()));
  EXPECT_EQ(r["get_json"], ok("[1,2,3]"));
  EXPECT_TRUE(session.wait_for_window(30s)) << "the window did not show once start-up was done";
}

struct FolderBefore {
  const char* name;
  std::function<void(const std::filesystem::path&)> prepare;
};

void PrintTo(const FolderBefore& c, std::ostream* out) { *out << c.name; }

class PrivateFiles : public ::testing::TestWithParam<FolderBefore> {};

// Other users of the machine must not learn even what the cache holds (sizes, media types,
// access times): every folder is 0700 and every file 0600, whether made now or found.
TEST_P(PrivateFiles, EveryFolderAndFileOfTheDataFolderIsTheUsersAlone) {
  DesktopSession session({.scenario = "early_calls.js", .prepare_data_home = GetParam().prepare});
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(session.wait_for_report("the cache calls' answers", report_of_type("early_calls", "/app"), 60s));

  const auto data = session.data_home() / "Lumora";
  std::map<std::string, unsigned> modes;
  struct stat st {};
  ASSERT_EQ(::lstat(data.c_str(), &st), 0);
  modes["Lumora"] = st.st_mode & 07777;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0) << entry.path();
    modes[std::filesystem::relative(entry.path(), data.parent_path()).string()] = st.st_mode & 07777;
  }
  // What a start leaves behind: the key, the index with its journal, a sealed payload.
  for (const char* made : {"Lumora/cache", "Lumora/cache/master.key", "Lumora/cache/metadata.sqlite3",
                           "Lumora/cache/metadata.sqlite3-wal", "Lumora/cache/payloads"})
    EXPECT_TRUE(modes.contains(made)) << made << " is missing";
  int payload_files = 0;
  for (const auto& [path, mode] : modes) {
    const bool folder = std::filesystem::is_directory(data.parent_path() / path);
    payload_files += !folder && path.ends_with(".bin");
    EXPECT_EQ(mode, folder ? 0700u : 0600u) << path << " has mode 0" << std::oct << mode;
  }
  EXPECT_GE(payload_files, 1);
}

INSTANTIATE_TEST_SUITE_P(
    E2e, PrivateFiles,
    ::testing::Values(
        FolderBefore{"FirstStart", nullptr},
        // As an earlier version left it under a umask of 022.
        FolderBefore{"FolderOfAnEarlierVersion",
                     [](const std::filesystem::path& data_home) {
                       const auto data = data_home / "Lumora";
                       std::filesystem::create_directories(data / "cache" / "payloads" / "00" / "11");
                       std::ofstream(data / "2.x-ready") << "ready";
                       std::ofstream(data / "cache" / "payloads" / "00" / "11" / "left.bin") << "sealed";
                       std::ofstream(data / "cache" / "metadata.sqlite3");  // an empty index is a valid one
                       for (const auto& entry : std::filesystem::recursive_directory_iterator(data))
                         ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
                       ::chmod(data.c_str(), 0755);
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumora::e2e
