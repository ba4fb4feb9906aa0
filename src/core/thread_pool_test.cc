#include "core/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <set>

#include "core/state_registry.h"

namespace lumora {
namespace {

TEST(ThreadPoolTest, RunsEveryJobBeforeDestruction) {
  std::atomic<int> done{0};
  std::mutex mutex;
  std::set<std::thread::id> threads;
  {
    ThreadPool pool(3);
    for (int i = 0; i < 200; ++i)
      pool.post([&] {
        done++;
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
      });
  }
  EXPECT_EQ(done.load(), 200);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

// Jobs that wait for a thread are what a flood of calls grows; the bound counts only them,
// so a pool whose threads are all busy takes exactly `max_queued` more, then refuses, and
// takes jobs again once its queue drains. A refused job is destroyed unrun, which is how a
// caller waiting on its promise hears of it.
TEST(ThreadPoolTest, RefusesJobsPastItsQueueBoundUntilTheQueueDrains) {
  constexpr std::size_t kBound = 3;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> busy;
  std::atomic<int> ran{0};
  ThreadPool pool(1, kBound);
  ASSERT_TRUE(pool.post([&, released] {
    busy.set_value();
    released.wait();
  }));
  busy.get_future().wait();  // the only thread is taken: every further job waits

  for (std::size_t i = 0; i < kBound; ++i) EXPECT_TRUE(pool.post([&] { ran++; })) << "job " << i << " is within the bound";
  std::promise<int> refused_answer;
  auto refused = refused_answer.get_future();
  EXPECT_FALSE(pool.post([&ran, answer = std::make_shared<std::promise<int>>(std::move(refused_answer))] {
    ran += 100;
    answer->set_value(1);
  })) << "one job past the bound";
  EXPECT_THROW(refused.get(), std::future_error) << "the refused job is destroyed unrun";

  release.set_value();
  std::promise<void> drained;
  bool posted = false;
  for (int i = 0; i < 2000 && !posted; ++i) {
    posted = pool.post([&drained] { drained.set_value(); });
    if (!posted) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(posted) << "the pool takes jobs again once its queue drained";
  drained.get_future().wait();
  EXPECT_EQ(ran.load(), static_cast<int>(kBound));
}

TEST(StateRegistryTest, LooksUpByTypeAndSharesOwnership) {
  struct Cache { int value = 7; };
  struct Updates {};
  StateRegistry registry;
  auto cache = std::make_shared<Cache>();
  registry.add(cache);
  EXPECT_EQ(registry.get<Cache>(), cache);
  EXPECT_EQ(registry.get<Updates>(), nullptr);
  EXPECT_EQ(cache.use_count(), 2);
}

}  // namespace
}  // namespace lumora
