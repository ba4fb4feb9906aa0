/*
 * Tests the parts of start-up that run without a host, thread pools or an event loop: resolving
 * and claiming the data folder, mapping cache errors to causes, the gate for early page calls, and
 * the exit handling of capture protection. The folder tests work on real files below the fixture's
 * root_ and steer the code through environment variables. The other tests build their objects
 * directly and share nothing.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app/call_gate.h"
#include "app/testing/data_home.h"
#include "window/capture_protection.h"
#include "window/test_window.h"

namespace lumora::app {
namespace {

class FoldersTest : public testing::DataHomeTest {};

TEST_F(FoldersTest, CreatesTheDataAndCacheFoldersWithParents) {
  ::setenv("XDG_DATA_HOME", (root_ / "deep" / "er").c_str(), 1);
  // A bare Application is enough: open_data_folder() touches only its two folder paths, so the
  // host and pools can stay null.
  Application app;
  ASSERT_TRUE(open_data_folder(app));
  EXPECT_EQ(app.data_folder, root_ / "deep" / "er" / "Lumora");
  EXPECT_EQ(app.cache_folder, app.data_folder / "cache");
  EXPECT_TRUE(std::filesystem::is_directory(app.cache_folder));
  // The second call finds `data_folder` already set and skips resolving it; only the folder
  // creation is repeated.
  EXPECT_TRUE(open_data_folder(app));  // again: already there is fine
}

TEST_F(FoldersTest, AFileWhereTheCacheFolderBelongsFailsStartUp) {
  std::filesystem::create_directories(root_ / "Lumora");
  // The temporary stream closes at the end of this statement, so the file is complete before
  // start-up meets it.
  std::ofstream(root_ / "Lumora" / "cache") << "not a folder";
  Application app;
  auto result = open_data_folder(app);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().description.find("cache"), std::string::npos) << result.error().description;
}

TEST_F(FoldersTest, NoDataFolderLocationFailsStartUp) {
  ::unsetenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // Copied because the pointer from getenv may no longer be valid once the variable is unset.
  std::string saved_home = home ? home : "";
  ::unsetenv("HOME");
  Application app;
  auto result = open_data_folder(app);
  // Restored before the assertions: a failing ASSERT returns from the test at once and would leave
  // later tests without HOME.
  if (!saved_home.empty()) ::setenv("HOME", saved_home.c_str(), 1);
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().description.empty());
  EXPECT_EQ(result.error().cause, StartupCause::DataFolder);
}

// The rows follow the order of decisions in cause_of(). Only a DataProtection error is judged by
// its problem; InvalidMasterKey is settled by its kind alone, Io falls through to Other, and a
// database error is no crypto error at all.
TEST(StartupCauseTest, EachCacheFailureGetsTheRemedyThatFitsIt) {
  using platform::ProtectionProblem;
  auto protection = [](ProtectionProblem problem) {
    return cache::CacheError::from({cache::CryptoErrorKind::DataProtection, "detail", problem});
  };
  const std::vector<std::pair<cache::CacheError, StartupCause>> table = {
      {protection(ProtectionProblem::NoKeyring), StartupCause::NoKeyring},
      {protection(ProtectionProblem::KeyringLocked), StartupCause::KeyringLocked},
      {protection(ProtectionProblem::KeyNotHeld), StartupCause::KeyUnreadable},
      {protection(ProtectionProblem::DamagedBlob), StartupCause::KeyUnreadable},
      {protection(ProtectionProblem::Unspecified), StartupCause::Other},
      {cache::CacheError::from({cache::CryptoErrorKind::InvalidMasterKey, {}}), StartupCause::KeyUnreadable},
      {cache::CacheError::from({cache::CryptoErrorKind::Io, "read failed"}), StartupCause::Other},
      {cache::CacheError::database("disk I/O error"), StartupCause::Other},
  };
  for (const auto& [error, cause] : table) EXPECT_EQ(cause_of(error), cause) << error.describe();
}

// Both claims come from one process, so the lock must conflict between two separate holders even
// there, not just between processes.
TEST_F(FoldersTest, ASecondClaimOfTheSameDataFolderFindsItHeld) {
  Application first, second;
  ASSERT_EQ(claim_data_folder(first).value(), FolderClaim::Ours);
  ASSERT_EQ(claim_data_folder(second).value(), FolderClaim::HeldByAnother);
  // The folder must be filled in even when the claim is lost, since run_process() derives the
  // running instance's bus name from it.
  EXPECT_EQ(second.data_folder, first.data_folder);
  // Destroying the lock object releases the folder, and the Application that was turned away can
  // then claim it.
  first.folder_lock.reset();
  EXPECT_EQ(claim_data_folder(second).value(), FolderClaim::Ours);
}

TEST(CallGateTest, EarlyCallsWaitAndThenRunInTheOrderTheyCame) {
  CallGate gate;
  std::vector<int> ran;
  auto never_refused = [] { ADD_FAILURE() << "a call was refused"; };
  gate.pass([&] { ran.push_back(1); }, never_refused);
  gate.pass([&] { ran.push_back(2); }, never_refused);
  EXPECT_TRUE(ran.empty()) << "a call ran before start-up was done";
  // The check follows without any waiting, so open() has to run the held calls itself before it
  // returns.
  gate.open();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  gate.pass([&] { ran.push_back(3); }, never_refused);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3})) << "a call after start-up waited";
}

// The gate holds kMaxHeldCalls; the next call is refused at once and never runs, and once
// the gate is open no call is refused however many come.
TEST(CallGateTest, HoldsCallsUpToTheLimitAndRefusesThePastOne) {
  CallGate gate;
  const std::size_t limit = limits::kMaxHeldCalls;
  std::size_t ran = 0, refused = 0;
  for (std::size_t i = 0; i < limit; ++i) gate.pass([&] { ++ran; }, [&] { ++refused; });
  EXPECT_EQ(refused, 0u) << "refused at or below the limit";
  bool past_ran = false;
  gate.pass([&] { past_ran = true; }, [&] { ++refused; });
  EXPECT_EQ(refused, 1u) << "the call past the limit was not refused at once";
  gate.open();
  EXPECT_EQ(ran, limit);
  EXPECT_FALSE(past_ran) << "the refused call ran as well";
  // One call more than the gate could hold, so a gate that still queued after opening would refuse
  // the last. The total is the `limit` held calls plus these `limit + 1`; a limit of 4 would give
  // 9.
  for (std::size_t i = 0; i < limit + 1; ++i) gate.pass([&] { ++ran; }, [&] { ++refused; });
  EXPECT_EQ(ran, 2 * limit + 1);
  EXPECT_EQ(refused, 1u);
}

TEST(ExitTest, AnExitSwitchesCaptureProtectionOffOnTheWindowAndInTheState) {
  StateRegistry state;
  auto protection = std::make_shared<window::CaptureProtection>();
  // Registered by type, which is how switch_capture_protection_off() looks it up.
  state.add(protection);
  window::testing::RecordingWindow main;  // a window system that can exclude from capture
  // Protection must really be on first, or the checks after the exit would prove nothing.
  ASSERT_TRUE(protection->set(main, true).enabled);
  // Drops the request made by switching on, so the final comparison sees exactly one request, the
  // one to switch off.
  main.exclusion_requests.clear();

  switch_capture_protection_off(state, &main);
  EXPECT_FALSE(protection->enabled());
  EXPECT_EQ(main.exclusion_requests, std::vector<bool>{false});
}

}  // namespace
}  // namespace lumora::app
