#pragma once
// One upload task per file: a state machine whose steps run one at a time on the task
// pool (a strand), fed by the HTTP engine's completions and the chunk reads.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "upload/task_context.h"

namespace lumora::upload {

class UploadTask : public std::enable_shared_from_this<UploadTask> {
 public:
  UploadTask(std::shared_ptr<TaskContext> context, std::string ns, std::string native_key, UploadQueueItem item);
  void start();

 private:
  using Reply = std::expected<std::string, UploadError>;

  // Runs `step` on the strand: after every step posted before it, never two at once.
  void post(std::function<void()> step);
  void drain();
  void give_up_strand();

  void begin();
  void on_status(Reply reply);
  void send_chunk(std::uint64_t index);
  void on_chunk(std::uint64_t index, Reply reply);
  void fill_window();
  // Applies a chunk reply to the item; false when the task ended.
  bool record_chunk(std::uint64_t index, const UploadChunkResponse& reply, bool force_progress);
  void succeed();
  void fail(UploadError error);
  void end();

  std::shared_ptr<TaskContext> context_;
  const std::string ns_;
  const std::string native_key_;
  UploadQueueItem item_;
  SourceFile source_;  // set once by begin(), before any chunk is read
  net::CancelFlag cancel_;

  std::mutex strand_lock_;
  std::deque<std::function<void()>> steps_;
  bool draining_ = false;

  // Strand-only state.
  bool ended_ = false;
  bool first_chunk_alone_ = false;
  std::deque<std::uint64_t> pending_;
  int in_flight_ = 0;
  std::optional<std::string> file_id_;
  MonotonicClock::time_point last_progress_;
};

}  // namespace lumora::upload
