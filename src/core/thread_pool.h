#pragma once
// A fixed pool of worker threads running posted jobs in FIFO order. The application owns
// two of them for the whole process and hands both to every module that runs work.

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

// The process's two pools as a module receives them.
// REQUIRES: both outlive the module and every job it posts.
struct Executors {
  ThreadPool& tasks;     // short steps: task commands, upload task steps, background loops
  ThreadPool& blocking;  // work that holds its thread: file reads, the loopback listener
};

}  // namespace lumora
