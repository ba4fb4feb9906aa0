/*
 * Exercises the hub with a hand-driven UI thread: the fixture collects posted jobs and parsed
 * deliveries, and nothing is delivered until a test calls run_ui. The tests register listeners,
 * emit, run the jobs and then read back which view got which ids and payloads, covering order,
 * removal, limits and shutdown.
 */
#include "host/event_hub.h"

#include "config/limits.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace lumora::host {
namespace {

// Stands in for the UI thread: posted jobs run when the test says so.
struct Fixture {
  std::mutex mutex;
  std::vector<std::function<void()>> posted;
  std::vector<std::pair<int, Json>> delivered;
  // Emitting threads call this one concurrently, hence the lock; the delivery callback below needs
  // none because it runs only inside run_ui.
  EventHub hub{[this](std::function<void()> job) {
                 std::lock_guard lock(mutex);
                 posted.push_back(std::move(job));
               },
               [this](int view, const std::string& message) {
                 delivered.emplace_back(view, Json::parse(message));
               }};
  void run_ui() {
    std::vector<std::function<void()>> jobs;
    {
      std::lock_guard lock(mutex);
      // Jobs are taken out first and run without the mutex, so a job that posts another would not
      // deadlock; the new one waits for the next run_ui.
      jobs.swap(posted);
    }
    for (auto& job : jobs) job();
  }
};

TEST(EventHubTest, DeliversToListenersOfThatEventInEmitOrder) {
  Fixture f;
  const auto ready = *f.hub.listen(1, "app_ready");
  const auto progress_a = *f.hub.listen(1, "desktop://upload-progress");
  const auto progress_b = *f.hub.listen(1, "desktop://upload-progress");
  f.hub.listen(2, "desktop://upload-progress");
  ASSERT_TRUE(f.hub.emit("desktop://upload-progress", Json::object({{"bytesSent", 1}})));
  ASSERT_TRUE(f.hub.emit("app_ready", nullptr));
  ASSERT_TRUE(f.hub.emit("desktop://upload-progress", Json::object({{"bytesSent", 2}})));
  EXPECT_TRUE(f.delivered.empty());  // nothing is delivered off the UI thread
  f.run_ui();
  // Three emits make five deliveries: each progress event goes to views 1 and 2, app_ready to view
  // 1 alone. Views are served in ascending order within an event, so indexes 0 and 1 are the first
  // progress event, 2 is app_ready, and 3 and 4 are the second.
  ASSERT_EQ(f.delivered.size(), 5u);
  EXPECT_EQ(f.delivered[0].first, 1);
  EXPECT_EQ(f.delivered[0].second["listeners"], Json::array({progress_a, progress_b}));
  EXPECT_EQ(f.delivered[0].second["payload"]["bytesSent"], 1);
  EXPECT_EQ(f.delivered[1].first, 2);
  EXPECT_EQ(f.delivered[2].second["event"], "app_ready");
  EXPECT_EQ(f.delivered[2].second["listeners"], Json::array({ready}));
  EXPECT_TRUE(f.delivered[2].second["payload"].is_null());
  EXPECT_EQ(f.delivered[3].second["payload"]["bytesSent"], 2);
}

TEST(EventHubTest, APageThatNavigatesAwayOrUnlistensReceivesNothingMore) {
  Fixture f;
  const auto kept = *f.hub.listen(1, "e");
  const auto dropped = *f.hub.listen(1, "e");
  f.hub.listen(2, "e");
  f.hub.unlisten(2, kept);  // another view cannot drop view 1's listener
  f.hub.unlisten(1, dropped);
  f.hub.emit("e", 1);
  f.run_ui();
  // One delivery for each view; view 1's names only the listener that remains.
  ASSERT_EQ(f.delivered.size(), 2u);
  EXPECT_EQ(f.delivered[0].second["listeners"], Json::array({kept}));
  f.delivered.clear();
  f.hub.forget_page(1);
  f.hub.emit("e", 2);
  f.run_ui();
  ASSERT_EQ(f.delivered.size(), 1u);
  EXPECT_EQ(f.delivered[0].first, 2);
}

TEST(EventHubTest, EventsFromOneThreadKeepTheirOrderAcrossManyThreads) {
  Fixture f;
  f.hub.listen(1, "n");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&f, t] {
      for (int i = 0; i < 200; ++i) f.hub.emit("n", Json::array({t, i}));
    });
  for (auto& thread : threads) thread.join();
  f.run_ui();
  // Four threads emit 200 events each, and the single listener gets one delivery for each event.
  ASSERT_EQ(f.delivered.size(), 800u);
  // Starting at -1 makes each thread's first expected number 0; a lost, repeated or swapped event
  // breaks the step of one. Order between threads is left open.
  int last[4] = {-1, -1, -1, -1};
  for (const auto& [view, message] : f.delivered) {
    const int t = message["payload"][0], i = message["payload"][1];
    EXPECT_EQ(i, last[t] + 1);
    last[t] = i;
  }
}

// A page holds at most kMaxEventListeners registrations; the next is refused, and giving one
// up (or leaving the page) makes room again. Another view's count is its own.
TEST(EventHubTest, APageListensUpToTheLimitAndNoFurther) {
  Fixture f;
  const std::size_t limit = limits::kMaxEventListeners;
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < limit; ++i) {
    auto id = f.hub.listen(1, "e");
    ASSERT_TRUE(id) << "listener " << i + 1 << " of " << limit;
    ids.push_back(*id);
  }
  EXPECT_FALSE(f.hub.listen(1, "e")) << "one past the limit";
  EXPECT_TRUE(f.hub.listen(2, "e")) << "another view has its own count";

  f.hub.unlisten(1, ids.front());
  EXPECT_TRUE(f.hub.listen(1, "e")) << "an unlisten makes room";
  // The one place freed above is taken again, so the count is back at the limit.
  EXPECT_FALSE(f.hub.listen(1, "e"));
  f.hub.forget_page(1);
  EXPECT_TRUE(f.hub.listen(1, "e")) << "a new page starts from none";

  f.hub.emit("e", 1);
  f.run_ui();
  // View 1 has the one listener added after forget_page and view 2 has its own, hence two
  // deliveries.
  ASSERT_EQ(f.delivered.size(), 2u);
  EXPECT_EQ(f.delivered[0].second["listeners"].size(), 1u) << "the refused registrations never listen";

  const std::string longest(limits::kMaxEventNameBytes, 'n');
  EXPECT_TRUE(f.hub.listen(3, longest)) << "a name at the limit";
  EXPECT_FALSE(f.hub.listen(3, longest + "n")) << "a name one byte past it";
}

TEST(EventHubTest, AfterShutDownEmitFailsAndNothingIsDelivered) {
  Fixture f;
  f.hub.listen(1, "e");
  // Still queued when shut_down clears the queue; its drain is already posted, runs below and
  // finds nothing.
  f.hub.emit("e", 1);
  f.hub.shut_down();
  EXPECT_FALSE(f.hub.emit("e", 2));
  f.run_ui();
  EXPECT_TRUE(f.delivered.empty());
}

}  // namespace
}  // namespace lumora::host
