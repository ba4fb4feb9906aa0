#pragma once
// The upload manager: every native upload of the process. It turns files into queue
// items, runs one upload task per file (a state machine fed by HTTP completions, not a
// thread), reports progress, completion and failure as events, and answers the upload
// commands. Files reach it from the open-file dialog and from drops (DropRegistry).
//
// Locks, never nested except as noted and never held across a request: the queue's own
// locks (UploadQueue), the running uploads' lock (RunningUploads), and the two drop
// registry locks (DropRegistry).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/thread_pool.h"
#include "host/services.h"
#include "net/http_engine.h"
#include "upload/chunk_budget.h"
#include "upload/drop_registry.h"
#include "upload/protocol.h"
#include "upload/queue.h"
#include "upload/task_context.h"

namespace lumora::upload {

inline constexpr std::string_view kDialogTitle = "Select files to upload";

struct UploadManagerOptions {
  ProtocolSettings protocol;
  // The memory budget: this many chunk buffers of 16 MiB for all uploads together.
  std::size_t chunk_buffers = 8;
  std::chrono::milliseconds progress_interval{100};
  std::chrono::milliseconds stop_poll{50};
  int stop_polls = 100;
  std::chrono::seconds drop_lifetime{120};
  std::function<MonotonicClock::time_point()> now = &monotonic_now;  // tests move time
  // Where uploads that end out of sight are announced and running ones shown on the
  // launcher icon; null for none. REQUIRES: outlives the manager and its tasks.
  host::DesktopShell* desktop = nullptr;
  DesktopReportTiming desktop_timing;
  // How long what tasks record may wait before the queue is rewritten (UploadQueue).
  QueueSaveTiming queue_saves;
};

// InvalidRequest unless folder, native key and namespace have the required form.
std::expected<void, UploadError> check_upload_arguments(std::string_view folder, std::string_view native_key,
                                                        std::string_view ns);

class UploadManager : public std::enable_shared_from_this<UploadManager> {
 public:
  // Task steps run on `executors.tasks`, chunk reads on `executors.blocking`.
  // REQUIRES: `events` and both pools outlive the manager and its tasks.
  static std::shared_ptr<UploadManager> create(std::shared_ptr<QueueStorage> storage,
                                               std::shared_ptr<net::HttpEngine> engine,
                                               host::EventEmitter& events, Executors executors,
                                               UploadManagerOptions options);

  // --- Starting uploads ---
  // Each path in order: canonicalise and check; then the files before the first error are
  // queued with one write, and each gets its first progress event and its task. The error
  // is returned once the files before it are queued and uploading.
  std::expected<std::vector<std::string>, UploadError> enqueue_files(const std::vector<std::filesystem::path>& paths,
                                                                     const std::string& folder,
                                                                     const std::string& native_key,
                                                                     const std::string& ns);
  // Starts the item's task unless one with its queue id runs. False when it already ran.
  bool start_upload_task(const std::string& ns, const std::string& native_key, const UploadQueueItem& item);

  // --- Commands (after the origin guard) ---
  std::expected<std::vector<std::string>, UploadError> resume_uploads(
      const std::string& native_key, const std::string& ns, const std::optional<std::vector<std::string>>& ids);
  std::expected<bool, UploadError> cancel_upload(const std::string& queue_id, const std::optional<std::string>& ns);
  std::uint64_t cancel_all_uploads();
  // Cancels everything and waits (up to stop_polls * stop_poll) for the tasks to end, then
  // asks `app` to exit with code 0. StillStopping when they did not end.
  std::expected<void, UploadError> cancel_uploads_and_exit(host::AppControl& app);
  // Writes what the queue has not yet written; the application calls it as it ends.
  std::expected<void, UploadError> flush_queue() { return context_.queue.flush(); }
  // Running tasks plus what the page reported.
  std::uint64_t combined_upload_count() const;
  void set_web_upload_count(std::uint64_t count);

  // --- Files from the dialog and from drops ---
  // REQUIRES: not on the UI thread (the dialog runs there while this waits).
  std::expected<std::vector<std::string>, UploadError> select_and_upload(const std::string& folder,
                                                                         const std::string& native_key,
                                                                         const std::string& ns,
                                                                         host::FileDialog& dialog,
                                                                         host::FileScope* scope);
  std::expected<std::vector<std::string>, UploadError> upload_dropped_paths(
      const std::vector<std::string>& paths, const std::optional<std::string>& drop_id, const std::string& folder,
      const std::string& native_key, const std::string& ns, host::FileScope* scope);
  // What the window's drag-and-drop handling registers (UI thread).
  DropRegistry& drops() { return drops_; }

  // --- For tests and benchmarks ---
  UploadQueue& queue() { return context_.queue; }
  const ChunkBudget& budget() const { return *context_.budget; }
  std::uint64_t running_tasks() const { return context_.running.count(); }

 private:
  UploadManager(std::shared_ptr<QueueStorage> storage, std::shared_ptr<net::HttpEngine> engine,
                host::EventEmitter& events, Executors executors, UploadManagerOptions options);

  const std::chrono::milliseconds stop_poll_;
  const int stop_polls_;
  // Tasks reach the context through pointers that share this manager's ownership.
  TaskContext context_;
  DropRegistry drops_;
  std::atomic<std::uint64_t> web_upload_count_{0};
};

}  // namespace lumora::upload
