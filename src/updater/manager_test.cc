// The update service's state machine on a fake updater component: throttling, the state
// transitions and texts, progress, the install guards and restore, the background loop.

#include <gtest/gtest.h>

#include <thread>

#include "updater/manager.h"

namespace lumora::updater {
namespace {

using Chunk = std::pair<std::size_t, std::optional<std::uint64_t>>;

// What the fake component does, and what it was asked.
struct Script {
  bool build_fails = false;
  // The default is a successful check that found nothing newer: the expected holds a value, and
  // that value is an empty optional.
  std::expected<std::optional<UpdateDescriptor>, UpdaterError> check = std::optional<UpdateDescriptor>();
  std::vector<Chunk> chunks;
  std::expected<Bytes, UpdaterError> package = Bytes{1, 2, 3};
  std::expected<void, UpdaterError> install = {};
  // Hooks run inside the matching updater call, on the caller's thread, so a test can call the
  // manager again while its status is checking, downloading or installing.
  std::function<void()> during_check, during_download, during_install;

  // The counts add up over every updater built from this script; assigning a fresh Script sets
  // them back to zero.
  int checks = 0, downloads = 0, installs = 0;
  Bytes installed;
};

// Each call counts itself, runs its hook and only then reads the scripted result. It holds the
// script by reference, so a test can change the outcome between calls, or even from within a hook.
class FakeUpdater final : public Updater {
 public:
  explicit FakeUpdater(Script& script) : script_(script) {}
  std::expected<std::optional<UpdateDescriptor>, UpdaterError> check() override {
    ++script_.checks;
    if (script_.during_check) script_.during_check();
    return script_.check;
  }
  std::expected<Bytes, UpdaterError> download(const UpdateDescriptor&, const DownloadProgress& progress) override {
    ++script_.downloads;
    // All chunks are reported before the hook runs, so during_download sees the state with the
    // last progress already applied.
    for (auto [length, total] : script_.chunks) progress(length, total);
    if (script_.during_download) script_.during_download();
    return script_.package;
  }
  std::expected<void, UpdaterError> install(const UpdateDescriptor&, std::span<const std::uint8_t> package) override {
    ++script_.installs;
    // Copied, because the span only views bytes owned by the manager's call, and the tests look at
    // them after that call has returned.
    script_.installed.assign(package.begin(), package.end());
    if (script_.during_install) script_.during_install();
    return script_.install;
  }

 private:
  Script& script_;
};

// The manager asks for a new updater for each check and again for each install. All of them share
// one script, so what one records stays visible after it is destroyed.
class FakeComponent final : public UpdaterComponent {
 public:
  explicit FakeComponent(Script& script) : script_(script) {}
  std::expected<std::unique_ptr<Updater>, UpdaterError> build(std::string_view endpoint,
                                                               std::string_view public_key) override {
    EXPECT_EQ(endpoint, "https://service.test/desktopapp/update/v2.json");
    // The fixture passes this key with a space before it and a newline after it, so the comparison
    // also proves that the manager trims it.
    EXPECT_EQ(public_key, "a2V5");
    if (script_.build_fails) return std::unexpected(UpdaterError::BuildFailed);
    return std::make_unique<FakeUpdater>(script_);
  }

 private:
  Script& script_;
};

// Records events; each state payload must equal the state read at that moment, which also
// shows no state lock is held while emitting (reading it would deadlock).
class Events final : public host::EventEmitter {
 public:
  bool emit(std::string_view event, const Json& payload) override {
    // Guards the log against events from two threads. The readers below do not take it, so they
    // may be called only while no other thread is emitting.
    std::lock_guard lock(mutex_);
    // Without a manager set, events are recorded but not compared with any state.
    if (event == kUpdateStateEvent && manager) {
      EXPECT_EQ(payload, manager->status().to_json());
    }
    log.emplace_back(std::string(event), payload);
    return true;
  }
  // State events appear as their status and other events under their own name, so one list shows
  // the order of both kinds.
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& [event, payload] : log)
      out.push_back(event == kUpdateStateEvent ? payload["status"].get<std::string>() : event);
    return out;
  }
  std::vector<int> progress() const {
    std::vector<int> out;
    for (const auto& [event, payload] : log)
      if (event == kUpdateStateEvent) out.push_back(payload["progress"].get<int>());
    return out;
  }
  UpdateManager* manager = nullptr;
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> log;
};

UpdateDescriptor update(std::optional<std::string> notes = "Faster uploads") {
  return {"2.1.0", std::move(notes), std::nullopt, "https://service.test/pkg", "c2ln"};
}

class UpdateManagerTest : public ::testing::Test {
 protected:
  // The members are complete by the time this body runs, so the pointer refers to a finished
  // manager.
  UpdateManagerTest() { events.manager = &manager; }
  Script script;
  // Declared before the manager, which keeps a reference to it. Members are destroyed in reverse
  // order, so the emitter outlives the manager as its constructor requires.
  Events events;
  // The clock moves only when a test changes this value, so throttling can be tested to the second
  // without waiting.
  MonotonicClock::time_point now{};
  UpdateManager manager{std::make_shared<FakeComponent>(script), events,
                        UpdateSettings{"https://service.test/desktopapp/update/v2.json", " a2V5\n"},
                        [this] { return now; }};

  // A manager of its own, for a case that must not inherit another's state or throttle.
  // The events report it from now on; the test points them back at `manager` when done.
  std::unique_ptr<UpdateManager> fresh_manager() {
    auto fresh = std::make_unique<UpdateManager>(
        std::make_shared<FakeComponent>(script), events,
        UpdateSettings{"https://service.test/desktopapp/update/v2.json", "a2V5"}, [this] { return now; });
    // emit() reads the state through this pointer, so it must name a live manager whenever an
    // event is sent. In the loops each fresh manager dies at the end of its turn, and the next
    // call here replaces the pointer.
    events.manager = fresh.get();
    events.log.clear();
    return fresh;
  }

  // Brings the fixture's manager to ready with a package waiting, then empties the log so that a
  // test sees only the events of its install. The check is forced so that throttling cannot skip
  // it.
  void make_ready() {
    script.check = std::optional(update());
    ASSERT_EQ(manager.run_update_check(true)->status, UpdateStatus::ready);
    events.log.clear();
  }
};

TEST_F(UpdateManagerTest, StateJsonHasTheFourMembersInOrder) {
  // Comparing the text checks the order of the members as well as their values.
  EXPECT_EQ(to_json_text(manager.status().to_json()), R"({"status":"idle","progress":0,"version":"","message":""})");
}

TEST_F(UpdateManagerTest, SecondCheckWithin30SecondsRunsOnlyWhenForced) {
  struct Case {
    bool force;
    std::chrono::seconds later;
    int checks;
  };
  // The second check is skipped at 29 seconds, runs after 1 second when forced, and runs unforced
  // at exactly 30 because the throttle compares with less-than. The last number counts both
  // checks, so 1 means the second was skipped.
  for (const Case c : {Case{false, std::chrono::seconds(29), 1}, Case{true, std::chrono::seconds(1), 2},
                       Case{false, std::chrono::seconds(30), 2}}) {
    Script fresh;
    script = fresh;
    events.log.clear();
    // The manager is shared by all cases, so the clock jumps well past the throttle; otherwise the
    // first check of a case could be skipped because of the case before it.
    now += std::chrono::hours(1);
    ASSERT_TRUE(manager.run_update_check(false));
    events.log.clear();
    now += c.later;
    auto second = manager.run_update_check(c.force);
    ASSERT_TRUE(second);
    EXPECT_EQ(script.checks, c.checks) << c.force << " " << c.later.count();
    // A skipped check must not emit either, since the state did not change.
    EXPECT_EQ(events.log.empty(), c.checks == 1);
    EXPECT_EQ(second->status, UpdateStatus::idle);
  }
}

TEST_F(UpdateManagerTest, CheckOutcomes) {
  struct Case {
    const char* what;
    std::expected<std::optional<UpdateDescriptor>, UpdaterError> check;
    bool force;
    std::expected<Bytes, UpdaterError> package;
    UpdateState expected;
    std::vector<std::string> statuses;
  };
  // Each case gives the final state and the statuses emitted on the way. A failed download keeps
  // version 2.1.0, because that step changes only the status and the message, while a failed check
  // has no version to keep.
  const Case cases[] = {
      {"forced check fails", std::unexpected(UpdaterError::CheckFailed), true, Bytes{},
       {UpdateStatus::failed, 0, "", std::string(kCheckFailedText)}, {"checking", "failed"}},
      {"background check fails", std::unexpected(UpdaterError::CheckFailed), false, Bytes{},
       {UpdateStatus::idle, 0, "", ""}, {"checking", "idle"}},
      {"nothing newer", std::optional<UpdateDescriptor>(), true, Bytes{}, {UpdateStatus::idle, 0, "", ""},
       {"checking", "idle"}},
      {"update with notes", std::optional(update()), false, Bytes{7},
       {UpdateStatus::ready, 100, "2.1.0", "Faster uploads"}, {"checking", "downloading", "ready"}},
      {"download or verification fails", std::optional(update()), true, std::unexpected(UpdaterError::VerifyFailed),
       {UpdateStatus::failed, 0, "2.1.0", std::string(kDownloadFailedText)}, {"checking", "downloading", "failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A case that ends in ready would make the shared manager busy and turn every later check into
    // a no-op.
    auto fresh = fresh_manager();
    script.check = c.check;
    script.package = c.package;
    auto state = fresh->run_update_check(c.force);
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, c.expected);
    EXPECT_EQ(events.statuses(), c.statuses);
  }
  events.manager = &manager;
}

TEST_F(UpdateManagerTest, DownloadingCarriesTheNotesOrNothing) {
  script.check = std::optional(update(std::nullopt));
  ASSERT_TRUE(manager.run_update_check(true));
  ASSERT_GE(events.log.size(), 2u);
  // Entry 0 is the checking event, so entry 1 is the first downloading one. Missing notes become
  // an empty message.
  EXPECT_EQ(events.log[1].second, (Json{{"status", "downloading"}, {"progress", 0}, {"version", "2.1.0"}, {"message", ""}}));
}

TEST_F(UpdateManagerTest, ProgressStaysBelow100UntilReadyAndNeverDecreases) {
  struct Case {
    const char* what;
    std::vector<Chunk> chunks;
    std::vector<int> progress;  // every state event, in order
  };
  // Each list begins with two zeros, for checking and downloading, and ends with the 100 of ready.
  // With 1000 bytes declared, 1 byte is 0 percent and emits nothing, 10 bytes emit 1, and 15 bytes
  // are still 1 and stay silent. With 100 declared, totals of 80, 160 and 240 give 80, then 99
  // once, since the third value is capped to the same number.
  const Case cases[] = {
      {"content length", {{25, 100}, {25, 100}, {1, 100}, {49, 100}}, {0, 0, 25, 50, 51, 99, 100}},
      {"small chunks below a percent", {{1, 1000}, {9, 1000}, {5, 1000}}, {0, 0, 1, 100}},
      {"no content length", {{500, std::nullopt}, {500, std::nullopt}}, {0, 0, 100}},
      {"zero content length", {{500, 0}}, {0, 0, 100}},
      {"more bytes than declared", {{80, 100}, {80, 100}, {80, 100}}, {0, 0, 80, 99, 100}},
      {"huge counts saturate", {{SIZE_MAX, 10}, {SIZE_MAX, 10}}, {0, 0, 99, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto fresh = fresh_manager();
    script.check = std::optional(update());
    script.chunks = c.chunks;
    ASSERT_EQ(fresh->run_update_check(true)->status, UpdateStatus::ready);
    EXPECT_EQ(events.progress(), c.progress);
  }
  events.manager = &manager;
}

TEST_F(UpdateManagerTest, FurtherChecksWhileBusyReturnTheStateAndDoNothing) {
  script.check = std::optional(update());
  std::vector<UpdateState> seen;
  // The nested call returns at once because the status is already checking, so the hook does not
  // recurse. It also shows that the manager holds no lock while the updater works, as the nested
  // call needs the state lock.
  script.during_check = [&] { seen.push_back(*manager.run_update_check(true)); };
  script.during_download = [&] { seen.push_back(*manager.run_update_check(true)); };
  ASSERT_EQ(manager.run_update_check(true)->status, UpdateStatus::ready);
  // Forced, to show that force overrides the throttle but not the busy test.
  seen.push_back(*manager.run_update_check(true));  // ready stays ready
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].status, UpdateStatus::checking);
  EXPECT_EQ(seen[1].status, UpdateStatus::downloading);
  EXPECT_EQ(seen[2].status, UpdateStatus::ready);
  EXPECT_EQ(script.checks, 1);
  // Three events in all: the nested and the repeated calls added none.
  EXPECT_EQ(events.statuses(), (std::vector<std::string>{"checking", "downloading", "ready"}));
}

TEST_F(UpdateManagerTest, InstallIsRefusedUnlessReadyAndNoUploadsRun) {
  // A lambda without a return value, since ASSERT_FALSE leaves its function with a plain return.
  auto expect_error = [](std::expected<UpdateState, UpdateError> result, UpdateError error) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), error);
  };
  expect_error(manager.install_update(0), UpdateError::NotReady);  // idle
  script.check = std::optional(update());
  // The hooks try an install during checking and during downloading, two statuses that cannot be
  // observed from outside a blocking check.
  script.during_check = [&] { expect_error(manager.install_update(0), UpdateError::NotReady); };
  script.during_download = [&] { expect_error(manager.install_update(0), UpdateError::NotReady); };
  ASSERT_EQ(manager.run_update_check(true)->status, UpdateStatus::ready);
  events.log.clear();
  expect_error(manager.install_update(1), UpdateError::UploadsActive);
  // The upload guard comes before the package is touched, so the update stays ready for a later
  // attempt.
  EXPECT_EQ(manager.status().status, UpdateStatus::ready);
  EXPECT_TRUE(events.log.empty());
  EXPECT_EQ(script.installs, 0);
}

TEST_F(UpdateManagerTest, InstallEmitsInstallingThenPersistUiThenStartsTheInstaller) {
  make_ready();
  std::vector<std::string> before_install;
  // Takes the list at the moment the installer starts, which proves that both events were sent
  // before it and not merely before the call returned.
  script.during_install = [&] { before_install = events.statuses(); };
  auto state = manager.install_update(0);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, UpdateStatus::installing);
  EXPECT_EQ(before_install, (std::vector<std::string>{"installing", std::string(kPersistUiEvent)}));
  EXPECT_EQ(events.log[1].second, Json(nullptr));
  EXPECT_EQ(script.installed, (Bytes{1, 2, 3}));
}

TEST_F(UpdateManagerTest, FailedInstallKeepsTheUpdateAndTheNextCheckDownloadsAgain) {
  make_ready();
  script.install = std::unexpected(UpdaterError::InstallFailed);
  auto state = manager.install_update(0);
  ASSERT_TRUE(state);
  // Progress stays at 100 and the version is kept, because a failed install replaces only the
  // status and the message.
  EXPECT_EQ(*state, (UpdateState{UpdateStatus::failed, 100, "2.1.0", std::string(kInstallFailedText)}));
  EXPECT_EQ(events.statuses(), (std::vector<std::string>{"installing", std::string(kPersistUiEvent), "failed"}));

  auto again = manager.install_update(0);  // put back, but the status is failed
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), UpdateError::NotReady);

  script.package = Bytes{9, 9};
  script.install = {};
  // Moving the clock by exactly the throttle is enough for an unforced check, as the first check
  // began at the old value.
  now += UpdateManager::kThrottle;  // the background loop's next turn
  ASSERT_EQ(manager.run_update_check(false)->status, UpdateStatus::ready);
  // One download came from make_ready and one from the check after the failure.
  EXPECT_EQ(script.downloads, 2);
  ASSERT_TRUE(manager.install_update(0));
  EXPECT_EQ(script.installed, (Bytes{9, 9}));  // the new download replaced the kept one
}

TEST_F(UpdateManagerTest, ConcurrentInstallsStartOneInstaller) {
  // Which thread wins depends on timing, so the race is repeated to meet more than one
  // interleaving.
  for (int round = 0; round < 50; ++round) {
    Script fresh;
    // Clears the install count, so that the expectation of one installer applies to this round
    // alone.
    script = fresh;
    auto shared = fresh_manager();
    script.check = std::optional(update());
    ASSERT_EQ(shared->run_update_check(true)->status, UpdateStatus::ready);
    std::expected<UpdateState, UpdateError> results[2];
    std::thread other([&] { results[1] = shared->install_update(0); });
    results[0] = shared->install_update(0);
    // The join must come before the script and results[1] are read, as the other thread may still
    // be writing them.
    other.join();
    EXPECT_EQ(script.installs, 1);
    int proceeded = results[0].has_value() + results[1].has_value();
    EXPECT_EQ(proceeded, 1);
    for (const auto& result : results) {
      if (!result) {
        // The loser gets NotReady if it looks after the status became installing, and Gone if it
        // still saw ready but found the package taken.
        EXPECT_TRUE(result.error() == UpdateError::NotReady || result.error() == UpdateError::Gone);
      }
    }
  }
  events.manager = &manager;
}

TEST_F(UpdateManagerTest, UpdaterThatCannotBeBuiltIsAnInternalErrorAndDoesNotWedgeTheState) {
  script.build_fails = true;
  auto result = manager.run_update_check(true);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), UpdateError::Internal);
  // The state is back to its default, not left in checking, which would make the next check return
  // early as busy.
  EXPECT_EQ(manager.status(), UpdateState{});
  script.build_fails = false;
  EXPECT_TRUE(manager.run_update_check(true));
  // Only the second attempt reached check(); the first ended when building failed.
  EXPECT_EQ(script.checks, 1);
}

TEST(UpdateManagerSettings, BlankKeyMeansNotConfigured) {
  Script script;
  Events events;
  // The key consists of whitespace only, so the trimmed key is empty. The fake component would
  // reject this endpoint, so the test also fails if an updater is built.
  UpdateManager manager(std::make_shared<FakeComponent>(script), events, UpdateSettings{"https://x.test/", " \n\t"});
  EXPECT_FALSE(manager.configured());
  auto result = manager.run_update_check(true);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), UpdateError::NotConfigured);
  EXPECT_TRUE(events.log.empty());
}

TEST_F(UpdateManagerTest, BackgroundLoopChecksAfter2SecondsThenEvery30AfterEachEnd) {
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> scheduled;
  // The fixture owns the manager, so the shared pointer gets a deleter that does nothing; the
  // default one would delete a member object.
  auto shared = std::shared_ptr<UpdateManager>(&manager, [](UpdateManager*) {});
  start_update_loop(shared, [&](std::chrono::milliseconds delay, std::function<void()> job) {
    // Jobs are collected instead of run, so the test decides when each turn of the loop happens
    // and can check its delay first.
    scheduled.emplace_back(delay, std::move(job));
  });
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_EQ(scheduled[0].first, std::chrono::seconds(2));
  // Starting the loop only queues a job; no check runs during the call itself.
  EXPECT_EQ(script.checks, 0);
  script.check = std::unexpected(UpdaterError::CheckFailed);
  scheduled[0].second();
  EXPECT_EQ(script.checks, 1);
  EXPECT_EQ(manager.status(), UpdateState{});  // a failed background check stays quiet
  ASSERT_EQ(scheduled.size(), 2u);
  EXPECT_EQ(scheduled[1].first, std::chrono::seconds(30));
  // The manager reads this clock and not the scheduler's delay, so without this step the second
  // turn would be throttled.
  now += std::chrono::seconds(30);
  scheduled[1].second();
  EXPECT_EQ(script.checks, 2);
  // The loop queues its next turn after a failed check as well.
  EXPECT_EQ(scheduled.size(), 3u);
}

// An installation that cannot replace itself fetches nothing: a forced check fails with the
// text that says how to update it, a background check stays idle.
TEST(UpdateManagerRefusal, AnInstallationNotFromThePackageFetchesNothing) {
  Script script;
  Events events;
  UpdateManager manager(std::make_shared<FakeComponent>(script), events,
                        UpdateSettings{"https://service.test/desktopapp/update/v2.json", "a2V5", "how to update"});
  events.manager = &manager;
  auto background = manager.run_update_check(false);
  ASSERT_TRUE(background.has_value());
  // The refusal is not reported here, although the forced check below returns it from the same
  // settings.
  EXPECT_EQ(background->status, UpdateStatus::idle);
  auto forced = manager.run_update_check(true);
  ASSERT_TRUE(forced.has_value());
  EXPECT_EQ(*forced, (UpdateState{UpdateStatus::failed, 0, "", "how to update"}));
  // The refusal is tested before any updater is built, so even the forced check never asks for a
  // manifest.
  EXPECT_EQ(script.checks, 0);
  EXPECT_EQ(script.downloads, 0);
}

}  // namespace
}  // namespace lumora::updater
