/*
 * Keeps the cancel flag of each running upload and reports progress to the event emitter and the
 * desktop. A task is entered with add, looks at its flag while it works, and leaves through
 * task_ended, which trims the chunk budget after the last one. Cancelling only sets a flag; the
 * entry stays until the task is removed.
 */
#include "upload/task_context.h"

#include <algorithm>

namespace lumora::upload {

bool RunningUploads::add(const std::string& queue_id) {
  {
    std::lock_guard lock(lock_);
    // A duplicate returns before count_ is touched, so a refused task must not be ended through
    // remove.
    if (flags_.contains(queue_id)) return false;
    flags_.emplace(queue_id, net::new_cancel_flag());
  }
  count_.fetch_add(1);
  return true;
}

net::CancelFlag RunningUploads::cancel_flag_for(const std::string& queue_id) {
  std::lock_guard lock(lock_);
  auto [it, inserted] = flags_.try_emplace(queue_id, nullptr);
  if (inserted || !it->second) it->second = net::new_cancel_flag();
  return it->second;
}

bool RunningUploads::remove(const std::string& queue_id) {
  {
    std::lock_guard lock(lock_);
    flags_.erase(queue_id);
  }
  // fetch_sub returns the count before the subtraction, so 1 means none is left.
  return count_.fetch_sub(1) == 1;
}

bool RunningUploads::cancel(const std::string& queue_id) {
  std::lock_guard lock(lock_);
  auto it = flags_.find(queue_id);
  if (it == flags_.end()) return false;
  it->second->store(true);
  return true;
}

std::uint64_t RunningUploads::cancel_all() {
  std::lock_guard lock(lock_);
  for (auto& [id, flag] : flags_) flag->store(true);
  return flags_.size();
}

TaskContext::TaskContext(std::shared_ptr<QueueStorage> storage, std::shared_ptr<net::HttpEngine> engine,
                         ProtocolSettings protocol, std::shared_ptr<ChunkBudget> budget, host::EventEmitter& events,
                         Executors executors, std::chrono::milliseconds progress_interval,
                         std::function<MonotonicClock::time_point()> now, QueueSaveTiming queue_saves)
    : queue(std::move(storage), queue_saves),
      engine(std::move(engine)),
      protocol(std::move(protocol)),
      budget(std::move(budget)),
      events(events),
      executors(executors),
      progress_interval(progress_interval),
      now(std::move(now)) {}

bool TaskContext::emit_progress(const UploadQueueItem& item) {
  std::uint64_t sent = bytes_sent(item);
  // An empty file counts as fully sent, which also avoids dividing by zero.
  std::uint64_t percent = 100;
  if (item.size != 0) {
    // Caps the product where it would overflow 64 bits. Normally 50 of 200 bytes gives 5000 / 200
    // = 25.
    std::uint64_t scaled = sent > UINT64_MAX / 100 ? UINT64_MAX : sent * 100;
    percent = std::min<std::uint64_t>(scaled / item.size, 100);
  }
  Json payload = Json::object();
  payload["queueId"] = item.id;
  payload["uploadId"] = item.upload_id;
  payload["name"] = item.filename;
  payload["percent"] = percent;
  payload["bytesSent"] = sent;
  payload["totalBytes"] = item.size;
  // The desktop hears only of progress whose event was accepted.
  if (!events.emit(kProgressEvent, payload)) return false;
  if (desktop) desktop->progressed(item.id, sent, item.size);
  return true;
}

void TaskContext::task_ended(const std::string& queue_id) {
  if (running.remove(queue_id)) budget->trim();
}

}  // namespace lumora::upload
