/*
 * Lends out a fixed number of equal buffers and queues the requests that find none free. A lent
 * buffer returns through its deleter, which passes it straight to the next waiter or keeps it as a
 * spare. The mutex guards the counts, the spares and the line; callbacks run after it is released,
 * since they may drop a buffer or ask for another and so lock it again.
 */
#include "upload/chunk_budget.h"

#include "core/check.h"

namespace lumora::upload {

std::shared_ptr<ChunkBudget> ChunkBudget::create(std::size_t buffers, std::size_t buffer_bytes) {
  LUMORA_CHECK(buffers >= 1);
  return std::shared_ptr<ChunkBudget>(new ChunkBudget(buffers, buffer_bytes));
}

ChunkBuffer ChunkBudget::wrap(platform::PageBuffer memory) {
  // The original release function is saved before ownership moves, so the memory can later be
  // rebuilt as a PageBuffer. The captured budget pointer keeps the budget alive while any buffer
  // is out.
  const platform::PageBufferRelease release = memory.get_deleter();
  return ChunkBuffer(memory.release(), [budget = shared_from_this(), release](std::uint8_t* raw) {
    budget->give_back(platform::PageBuffer(raw, release));
  });
}

void ChunkBudget::acquire(std::shared_ptr<std::atomic<bool>> cancel, std::function<void(ChunkBuffer)> ready) {
  platform::PageBuffer memory;
  {
    std::lock_guard lock(mutex_);
    if (lent_ >= buffers_) {
      waiting_.push_back({std::move(cancel), std::move(ready)});
      return;
    }
    ++lent_;
    peak_ = std::max(peak_, lent_);
    if (!spare_.empty()) {
      memory = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  if (!memory) memory = platform::allocate_page_buffer(buffer_bytes_);
  ready(wrap(std::move(memory)));
}

void ChunkBudget::give_back(platform::PageBuffer memory) {
  std::function<void(ChunkBuffer)> next;
  std::vector<Waiter> cancelled;
  {
    std::lock_guard lock(mutex_);
    while (!waiting_.empty() && waiting_.front().cancel && waiting_.front().cancel->load()) {
      cancelled.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
    }
    // A handover leaves lent_ unchanged: with 2 of 2 lent and one waiting, it stays 2, so no
    // newcomer can slip in ahead.
    if (!waiting_.empty()) {
      next = std::move(waiting_.front().ready);
      waiting_.pop_front();
    } else {
      --lent_;
      spare_.push_back(std::move(memory));
    }
  }
  for (auto& waiter : cancelled) waiter.ready(nullptr);
  if (next) next(wrap(std::move(memory)));
}

void ChunkBudget::drop_cancelled_waiters() {
  std::vector<Waiter> cancelled;
  {
    std::lock_guard lock(mutex_);
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (it->cancel && it->cancel->load()) {
        cancelled.push_back(std::move(*it));
        it = waiting_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& waiter : cancelled) waiter.ready(nullptr);
}

void ChunkBudget::trim() {
  // Declared before the lock so that it is destroyed after it, which frees the memory outside the
  // mutex.
  std::vector<platform::PageBuffer> release;
  std::lock_guard lock(mutex_);
  release.swap(spare_);
}

std::size_t ChunkBudget::lent() const {
  std::lock_guard lock(mutex_);
  return lent_;
}

std::size_t ChunkBudget::peak_lent() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

}  // namespace lumora::upload
