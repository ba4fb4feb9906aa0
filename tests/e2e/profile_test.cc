// The web view's profile, as a browser keeps one: a cookie with a lifetime, localStorage and
// IndexedDB outlive a restart while a session cookie ends with the process; everything lives
// in the data folder (the HTTP cache in the user's cache folder) and only its user can read
// it; a profile that earlier versions left in WebKit's default folders is moved there once.

#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/e2e/desktop_session.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;

// Every entry under `folder` (and the folder) that group or others may read, write or enter.
std::vector<std::string> open_to_others(const fs::path& folder) {
  std::vector<std::string> found;
  auto check = [&](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && (st.st_mode & 077) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
      found.push_back(path.string() + " " + mode);
    }
  };
  check(folder);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) check(it->path());
  return found;
}

// lumora's XDG_CACHE_HOME: beside its data home in the session's private home.
fs::path cache_home(const DesktopSession& session) {
  return session.data_home().parent_path().parent_path() / ".cache";
}

// Where earlier versions kept the profile: WebKit's folders for the program name.
fs::path old_data(const DesktopSession& session) { return session.data_home() / "app.lumora.desktop"; }
fs::path old_cache(const DesktopSession& session) { return cache_home(session) / "app.lumora.desktop"; }

void expect_profile_in_place_and_private(const DesktopSession& session) {
  const fs::path web = session.data_home() / "Lumora" / "web";
  EXPECT_TRUE(fs::is_directory(web / "localstorage"));
  EXPECT_TRUE(fs::is_directory(web / "databases" / "indexeddb"));
  EXPECT_TRUE(fs::is_directory(cache_home(session) / "Lumora" / "WebKitCache"));
  EXPECT_FALSE(fs::exists(old_data(session))) << "the old profile folder is still there";
  EXPECT_FALSE(fs::exists(old_cache(session))) << "the old cache folder is still there";
  EXPECT_EQ(open_to_others(session.data_home() / "Lumora"), std::vector<std::string>{});
  EXPECT_EQ(open_to_others(cache_home(session) / "Lumora"), std::vector<std::string>{});
}

TEST(WebProfile, WhatThePageStoredOutlivesARestartAndOnlyItsUserCanReadIt) {
  DesktopSession session({.scenario = "profile.js"});
  ASSERT_TRUE(session.start());

  auto stored = session.wait_for_report("the values the page stored", report_of_type("stored", "/app"), 60s);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["cookie"], "kept=signed-in; session-only=until-exit");
  auto first = session.wait_for_lumora_exit(30s);
  ASSERT_TRUE(first) << "the page's close did not end lumora";

  ASSERT_TRUE(session.signal("read-back"));
  auto again = session.launch_lumora_again("again");
  ASSERT_TRUE(again);
  // The session's own lumora has ended, so its reports are read as they come.
  std::optional<Json> read;
  wait_until(
      [&] {
        for (const auto& report : session.reports())
          if (report_of_type("read", "/app")(report)) read = report;
        return read.has_value();
      },
      patience(60s));
  ASSERT_TRUE(read) << "no report of the values after a restart";
  EXPECT_EQ((*read)["cookie"], "kept=signed-in")
      << "a cookie with a lifetime stays signed in; a session cookie ends with the process";
  EXPECT_EQ((*read)["local"], "stored by the page");
  EXPECT_EQ((*read)["record"], "stored by the page");
  ASSERT_TRUE(again->wait_for(patience(30s))) << "the page's close did not end the second lumora";

  EXPECT_TRUE(fs::is_regular_file(session.data_home() / "Lumora" / "web" / "cookies.sqlite"));
  expect_profile_in_place_and_private(session);
}

TEST(WebProfile, AProfileAnEarlierVersionLeftIsMovedOnceAndThePageFindsItsValues) {
  DesktopSession* running = nullptr;
  std::optional<std::string> made;
  DesktopSession session({.scenario = "profile.js", .prepare_data_home = [&](const fs::path&) {
                            made = running->run_in_session({LUMORA_E2E_LEGACY_WEB_PROFILE,
                                                            "https://localhost:" +
                                                                std::to_string(LUMORA_E2E_SERVICE_PORT)});
                            // The page only reads: nothing it stores could pass for what moved.
                            running->signal("read-back");
                          }});
  running = &session;
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(made) << "the earlier version's profile could not be made";
  EXPECT_EQ(*made, "stored\n");

  auto read = session.wait_for_report("the values an earlier version stored", report_of_type("read", "/app"), 60s);
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["local"], "from an earlier version");
  EXPECT_EQ((*read)["record"], "from an earlier version");
  ASSERT_TRUE(session.wait_for_lumora_exit(30s)) << "the page's close did not end lumora";

  expect_profile_in_place_and_private(session);
}

}  // namespace
}  // namespace lumora::e2e
