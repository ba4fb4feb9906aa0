#pragma once
// A fixed pool of worker threads running posted jobs in FIFO order. The application owns
// its pools for the whole process and hands them to every module that runs work.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumora {

class ThreadPool {
 public:
  // `max_queued`: how many jobs may wait for a thread before post() refuses more. Pages
  // can make jobs, so the application always passes its bound; tests that post a
  // handful of jobs may leave it open.
  explicit ThreadPool(std::size_t threads, std::size_t max_queued = std::numeric_limits<std::size_t>::max());
  // Finishes the jobs already posted, then joins the workers.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Thread-safe. Jobs must not throw. False when `max_queued` jobs already wait: the job
  // is then destroyed without running, so whoever waits on it must hear of that from the
  // return value or from what the job's destruction releases.
  bool post(std::function<void()> job);

 private:
  void run();

  const std::size_t max_queued_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// The two pools a module that runs work receives.
// REQUIRES: both outlive the module and every job it posts.
struct Executors {
  ThreadPool& tasks;     // short steps: task commands, upload task steps, background loops
  ThreadPool& blocking;  // short blocking work: chunk reads from disk
};

}  // namespace lumora
