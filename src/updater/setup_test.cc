// The background loop as the application wires it: the HTTP engine's timer and the task
// pool. A task pool that refuses a post (its queue full of page work) must not end the loop.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "updater/setup.h"

namespace lumora::updater {
namespace {

// Counts the checks the loop makes; never finds an update.
class CountingUpdater final : public Updater {
 public:
  explicit CountingUpdater(std::function<void()> checked) : checked_(std::move(checked)) {}
  std::expected<std::optional<UpdateDescriptor>, UpdaterError> check() override {
    checked_();
    return std::optional<UpdateDescriptor>();
  }
  std::expected<Bytes, UpdaterError> download(const UpdateDescriptor&, const DownloadProgress&) override {
    return std::unexpected(UpdaterError::DownloadFailed);
  }
  std::expected<void, UpdaterError> install(const UpdateDescriptor&, std::span<const std::uint8_t>) override {
    return std::unexpected(UpdaterError::InstallFailed);
  }

 private:
  std::function<void()> checked_;
};

class CountingComponent final : public UpdaterComponent {
 public:
  std::expected<std::unique_ptr<Updater>, UpdaterError> build(std::string_view, std::string_view) override {
    return std::make_unique<CountingUpdater>([this] {
      std::lock_guard lock(mutex);
      ++checks;
      changed.notify_all();
    });
  }
  int count() {
    std::lock_guard lock(mutex);
    return checks;
  }
  bool wait_for_checks(int count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return checks >= count; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  int checks = 0;
};

class NoEvents final : public host::EventEmitter {
 public:
  bool emit(std::string_view, const Json&) override { return true; }
};

TEST(UpdateBackgroundLoop, ACheckStillHappensAfterTheTaskPoolRefusedOne) {
  // Declared before the pool, so they outlive its workers: a check still running when the
  // test ends emits through them.
  NoEvents events;
  auto component = std::make_shared<CountingComponent>();
  // One worker and room for one waiting job: with the worker held and one job waiting, the
  // pool refuses every post, as it does when pages have filled its queue.
  ThreadPool tasks(1, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  ASSERT_TRUE(tasks.post([&holding, released] {
    holding.set_value();
    released.wait();
  }));
  holding.get_future().wait();
  ASSERT_TRUE(tasks.post([] {}));
  ASSERT_FALSE(tasks.post([] {}));

  auto engine = net::HttpEngine::start(net::ClientSettings{});
  ASSERT_TRUE(engine.has_value());
  UpdateService service{std::make_shared<UpdateManager>(component, events, UpdateSettings{"https://x.test/u.json", "a2V5"}),
                        std::move(*engine)};
  start_background_loop(service, tasks);

  // The first check comes due 2 s after the start, while the queue is still full.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(component->count(), 0);
  release.set_value();

  EXPECT_TRUE(component->wait_for_checks(1, std::chrono::seconds(15)))
      << "the background loop ended when the task pool refused its check";
  service.engine.reset();  // stops the timers before the pool goes
}

}  // namespace
}  // namespace lumora::updater
