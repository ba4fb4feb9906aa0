#pragma once
// One memory budget for the chunk buffers of every upload together. A task that needs a
// buffer while all are lent out waits in line instead of allocating, so a thousand queued
// files cost no more memory than the budget.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/platform.h"

namespace lumora::upload {

// A lent buffer of the budget's buffer size; it goes back when the last copy is dropped.
using ChunkBuffer = std::shared_ptr<std::uint8_t>;

class ChunkBudget : public std::enable_shared_from_this<ChunkBudget> {
 public:
  // REQUIRES: buffers >= 1.
  static std::shared_ptr<ChunkBudget> create(std::size_t buffers, std::size_t buffer_bytes);

  // `ready` receives a buffer: at once on this thread when one is free, otherwise later on
  // the thread that returns one. Waiters are served first come, first served. `ready`
  // must be short (hand work on). A waiter whose `cancel` flag is set gets nullptr at the
  // next drop_cancelled_waiters() or when its turn comes.
  void acquire(std::shared_ptr<std::atomic<bool>> cancel, std::function<void(ChunkBuffer)> ready);
  // Answers every waiting request whose cancel flag is set with nullptr, so a cancelled
  // upload does not wait in line for memory it will not use.
  void drop_cancelled_waiters();

  // Frees the buffers kept for reuse. Called when no upload runs any more.
  void trim();

  std::size_t buffer_bytes() const { return buffer_bytes_; }
  std::size_t capacity() const { return buffers_; }
  std::size_t lent() const;
  std::size_t peak_lent() const;

 private:
  ChunkBudget(std::size_t buffers, std::size_t buffer_bytes) : buffers_(buffers), buffer_bytes_(buffer_bytes) {}
  ChunkBuffer wrap(platform::PageBuffer memory);
  void give_back(platform::PageBuffer memory);

  const std::size_t buffers_;
  const std::size_t buffer_bytes_;
  mutable std::mutex mutex_;
  std::size_t lent_ = 0;
  std::size_t peak_ = 0;
  // Returned buffers kept for reuse while uploads run (fresh 16 MiB allocations cost page
  // faults on every chunk); freed by trim().
  std::vector<platform::PageBuffer> spare_;
  struct Waiter {
    std::shared_ptr<std::atomic<bool>> cancel;
    std::function<void(ChunkBuffer)> ready;
  };
  std::deque<Waiter> waiting_;
};

}  // namespace lumora::upload
