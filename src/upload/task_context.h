#pragma once
// What an upload task works with, and the bookkeeping of the tasks that run. The manager
// owns one TaskContext and hands each task a pointer that shares the manager's ownership,
// so the context lives as long as any task or completion still holds it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/clock.h"
#include "core/thread_pool.h"
#include "host/services.h"
#include "net/http_engine.h"
#include "upload/chunk_budget.h"
#include "upload/desktop_report.h"
#include "upload/protocol.h"
#include "upload/queue.h"

namespace lumora::upload {

inline constexpr std::string_view kProgressEvent = "desktop://upload-progress";
inline constexpr std::string_view kCompleteEvent = "desktop://upload-complete";
inline constexpr std::string_view kFailedEvent = "desktop://upload-failed";

// The running upload tasks by queue id, each with its cancel flag. One lock; the count is
// an atomic so that the exit guard reads it without the lock.
class RunningUploads {
 public:
  // Records a task for `queue_id` with a fresh cancel flag; false when one already runs.
  bool add(const std::string& queue_id);
  // The task's cancel flag (a fresh one when the entry is missing or has none).
  net::CancelFlag cancel_flag_for(const std::string& queue_id);
  // Forgets the task; true when it was the last one running.
  bool remove(const std::string& queue_id);
  // Sets the flag of the task for `queue_id`; false when none runs.
  bool cancel(const std::string& queue_id);
  // Sets every flag; returns how many tasks were running.
  std::uint64_t cancel_all();
  std::uint64_t count() const { return count_.load(); }

 private:
  mutable std::mutex lock_;
  std::map<std::string, net::CancelFlag, std::less<>> flags_;
  std::atomic<std::uint64_t> count_{0};
};

struct TaskContext {
  // REQUIRES: `events` and both pools outlive the context.
  TaskContext(std::shared_ptr<QueueStorage> storage, std::shared_ptr<net::HttpEngine> engine,
              ProtocolSettings protocol, std::shared_ptr<ChunkBudget> budget, host::EventEmitter& events,
              Executors executors, std::chrono::milliseconds progress_interval,
              std::function<MonotonicClock::time_point()> now, QueueSaveTiming queue_saves = {});

  // A progress event for the item; false when it could not be queued.
  bool emit_progress(const UploadQueueItem& item);
  // A task for `queue_id` ended: it leaves `running`, and the last one gives the chunk
  // buffers back to the system.
  void task_ended(const std::string& queue_id);

  UploadQueue queue;
  const std::shared_ptr<net::HttpEngine> engine;
  const ProtocolSettings protocol;
  const std::shared_ptr<ChunkBudget> budget;
  host::EventEmitter& events;
  const Executors executors;  // steps on `tasks`, chunk reads on `blocking`
  const std::chrono::milliseconds progress_interval;
  const std::function<MonotonicClock::time_point()> now;
  RunningUploads running;
  // Told when tasks start, progress and end, for the notifications and the launcher icon;
  // null when no desktop listens. Set before the first task starts.
  std::shared_ptr<DesktopReporter> desktop;
};

}  // namespace lumora::upload
