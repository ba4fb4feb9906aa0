// The end-to-end harness's own child processes: how they are waited for and stopped.
#include "tests/e2e/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;

// 'Z' for a zombie, 0 when the number is free (or no longer ours to look at).
char state_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const auto after_name = line.rfind(')');
  return after_name == std::string::npos || after_name + 2 >= line.size() ? 0 : line[after_name + 2];
}

std::optional<ChildProcess> started(const std::string& script) {
  std::string error;
  auto child = ChildProcess::start({.argv = {"/bin/sh", "-c", script}, .env = {"PATH=/usr/bin:/bin"}}, &error);
  if (!child) ADD_FAILURE() << error;
  return child;
}

// stop() signals the child's whole process group, and runs again in the destructor. Were
// the ended child reaped as soon as it is seen to end, its number (and its group's) would
// be free for the system to give to another process that makes itself a group leader (a
// wineserver, a daemon) and stop() would signal that one instead: on a busy machine with
// 32 768 process numbers they come round within minutes.
TEST(ChildProcess, AnEndedChildHoldsItsNumberUntilStopped) {
  auto started_child = started("exit 3");
  ASSERT_TRUE(started_child);
  auto& child = *started_child;
  const pid_t pid = child.pid();
  const auto status = child.wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->describe(), "exit status 3");
  EXPECT_EQ(state_of(pid), 'Z') << "the ended child was reaped before stop(): its number is no longer ours";
  EXPECT_EQ(child.poll()->describe(), "exit status 3") << "asking again tells the same";
  EXPECT_EQ(child.stop().describe(), "exit status 3");
  EXPECT_EQ(state_of(pid), 0) << "stop() reaps it";
}

// The group is still ended when its leader went first, and a second stop() (the
// destructor's) signals nothing.
TEST(ChildProcess, StopEndsWhatTheLeaderLeftInItsGroup) {
  const auto file = fs::path(::testing::TempDir()) / ("lumora-process-test-" + std::to_string(::getpid()));
  auto started_child = started("sleep 60 & echo $! > '" + file.string() + "'; exit 0");
  ASSERT_TRUE(started_child);
  auto& child = *started_child;
  ASSERT_TRUE(child.wait_for(std::chrono::seconds(10)));
  pid_t left = 0;
  std::ifstream(file) >> left;
  fs::remove(file);
  ASSERT_GT(left, 0);
  EXPECT_EQ(child.stop().describe(), "exit status 0");
  for (int i = 0; i < 200 && state_of(left) != 0 && state_of(left) != 'Z'; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const char state = state_of(left);
  EXPECT_TRUE(state == 0 || state == 'Z') << "the leader's background child still runs: " << state;
  EXPECT_EQ(child.stop().describe(), "exit status 0");
}

}  // namespace
}  // namespace lumora::e2e
