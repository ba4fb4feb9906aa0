// One Lumora per data folder: two processes would each keep their own copy of the upload
// queue and overwrite each other's. A second launch hands over to the running one (its
// window comes to the front) and ends with status 0.

#include <algorithm>
#include <fstream>

#include "tests/e2e/desktop_session.h"
#include "tests/e2e/xdo.h"

namespace lumora::e2e {
namespace {

// Wrapping keys of the cache in the session's keyring, counted by the desktop's own tool.
std::optional<int> wrapping_keys(DesktopSession& session) {
  // secret-tool writes an item's attributes to standard error.
  auto found = session.run_in_session(
      {"/bin/sh", "-c", "secret-tool search --all --unlock xdg:schema lumora.desktop.MasterKeyWrap 2>&1"});
  if (!found) return std::nullopt;
  int count = 0;
  for (std::size_t at = found->find("attribute.key-id"); at != std::string::npos;
       at = found->find("attribute.key-id", at + 1))
    ++count;
  return count;
}

TEST(OneLumoraPerDataFolder, TwoLaunchesAtOnceOnAnEmptyDataFolderLeaveOneProcessAndOneKey) {
  DesktopSession session({});
  ASSERT_TRUE(session.start());
  auto second = session.launch_lumora_again("second");
  ASSERT_TRUE(second);

  // Whichever came second ends by itself, with status 0; the other stays.
  std::optional<ExitStatus> ended;
  ASSERT_TRUE(wait_until(
      [&] {
        if (auto status = second->poll()) ended = status;
        else if (!session.lumora_running()) ended = session.wait_for_lumora_exit(0ms);
        return ended.has_value();
      },
      60s))
      << "both launches kept running";
  EXPECT_TRUE(ended->exited && ended->code == 0) << ended->describe();
  EXPECT_EQ(int{!second->poll()} + int{session.lumora_running()}, 1) << "both launches ended";
  ASSERT_TRUE(wait_until([&] { return session.window().has_value(); }, 60s)) << "no window showed";
  session.screenshot("one-window");
  EXPECT_EQ(windows_titled(session, "Lumora").size(), 1u);

  const auto cache = session.data_home() / "Lumora" / "cache";
  std::vector<std::string> key_files;
  for (const auto& entry : std::filesystem::directory_iterator(cache))
    if (entry.path().filename().string().starts_with("master.")) key_files.push_back(entry.path().filename());
  EXPECT_EQ(key_files, std::vector<std::string>{"master.key"});
  EXPECT_EQ(wrapping_keys(session), 1);
}

TEST(OneLumoraPerDataFolder, ALaunchWhileOneRunsRaisesItsWindowOrSaysSoWithoutASessionBus) {
  DesktopSession session({});
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(session.wait_for_window(60s));
  auto ids = windows_titled(session, "Lumora");
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_TRUE(xdotool(session, {"windowminimize", "--sync", ids[0]}));
  ASSERT_TRUE(wait_until([&] { return !session.window(); }, 10s)) << "the window did not go away";

  // From a terminal without the desktop's bus there is no window to reach: it says so.
  auto busless = session.launch_lumora_again("without-bus", {"DBUS_SESSION_BUS_ADDRESS"});
  ASSERT_TRUE(busless);
  auto status = busless->wait_for(60s);
  ASSERT_TRUE(status) << "a launch without a session bus kept running";
  EXPECT_TRUE(status->exited && status->code == 0) << status->describe();
  EXPECT_NE(session.launch_stderr("without-bus").find("Lumora is already running"), std::string::npos)
      << session.launch_stderr("without-bus");
  EXPECT_FALSE(session.window()) << "the window came back without being asked";

  auto again = session.launch_lumora_again("again");
  ASSERT_TRUE(again);
  status = again->wait_for(60s);
  ASSERT_TRUE(status) << "the second launch kept running";
  EXPECT_TRUE(status->exited && status->code == 0) << status->describe();
  EXPECT_TRUE(wait_until([&] { return session.window().has_value(); }, 20s)) << "the window was not raised";
  session.screenshot("raised");
  EXPECT_TRUE(session.lumora_running());
  const auto shown = windows_titled(session, "Lumora");
  EXPECT_NE(std::find(shown.begin(), shown.end(), ids[0]), shown.end()) << "another window showed instead";
}

}  // namespace
}  // namespace lumora::e2e
