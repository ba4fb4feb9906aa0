#pragma once
// A fixed pool of worker threads running posted jobs in FIFO order. The task executor
// (task commands, background loops) and the blocking pool (chunk reads, the loopback
// listener) are two instances.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumora {

class ThreadPool {
 public:
  explicit ThreadPool(std::size_t threads);
  // Finishes the jobs already posted, then joins the workers.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Thread-safe. Jobs must not throw.
  void post(std::function<void()> job);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace lumora
