#include "core/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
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
