#include "upload/upload_task.h"

namespace lumora::upload {
namespace {

constexpr int kMaxInFlight = 4;

}  // namespace

UploadTask::UploadTask(std::shared_ptr<TaskContext> context, std::string ns, std::string native_key,
                       UploadQueueItem item)
    : context_(std::move(context)), ns_(std::move(ns)), native_key_(std::move(native_key)), item_(std::move(item)) {}

void UploadTask::start() {
  if (context_->desktop) context_->desktop->started(item_.id, bytes_sent(item_), item_.size);
  post([self = shared_from_this()] { self->begin(); });
}

void UploadTask::post(std::function<void()> step) {
  {
    std::lock_guard lock(strand_lock_);
    steps_.push_back(std::move(step));
    if (draining_) return;
    draining_ = true;
  }
  if (context_->executors.tasks.post([self = shared_from_this()] { self->drain(); })) return;
  give_up_strand();
}

// The task pool is full, so no step of this task would ever run again and the task would
// count as running for ever. This thread holds the strand (draining_ is set), so it may
// end the task here; the steps still queued find it ended, and are dropped.
void UploadTask::give_up_strand() {
  if (!ended_) fail(UploadError::of(UploadErrorKind::SystemFailure));
  std::lock_guard lock(strand_lock_);
  steps_.clear();
  draining_ = false;
}

void UploadTask::drain() {
  for (;;) {
    std::function<void()> step;
    {
      std::lock_guard lock(strand_lock_);
      if (steps_.empty()) {
        draining_ = false;
        return;
      }
      step = std::move(steps_.front());
      steps_.pop_front();
    }
    step();
  }
}

void UploadTask::begin() {
  // The queue leaves such items out on reading; this guards every other way an item arrives.
  if (!holds_together(item_)) return fail(UploadError::of(UploadErrorKind::Unavailable));
  auto source = check_source(item_);
  if (!source) return fail(source.error());
  source_ = std::move(*source);
  cancel_ = context_->running.cancel_flag_for(item_.id);
  send_with_retries(context_->engine, context_->protocol,
                    status_request(context_->protocol, native_key_, item_), cancel_,
                    [self = shared_from_this()](Reply reply) {
                      self->post([self, reply = std::move(reply)]() mutable { self->on_status(std::move(reply)); });
                    });
}

void UploadTask::on_status(Reply reply) {
  if (!reply) return fail(reply.error());
  auto status = parse_status_reply(*reply);
  if (!status) return fail(UploadError::of(UploadErrorKind::Unavailable));
  if (status->error) return fail(UploadError::rejected(*status->error));
  if (status->complete) {
    file_id_ = status->file_id;
    return succeed();
  }
  const std::uint64_t total = total_chunks(item_);
  for (auto index : status->received)
    if (index < total) item_.completed.insert(index);
  item_.state = QueueItemState::Uploading;
  if (auto saved = context_->queue.upsert(ns_, item_, Save::Soon); !saved) return fail(saved.error());
  if (!context_->emit_progress(item_)) return fail(UploadError::of(UploadErrorKind::Unavailable));

  auto pending = pending_chunks(item_);
  pending_.assign(pending.begin(), pending.end());
  file_id_.reset();
  last_progress_ = context_->now() - std::chrono::seconds(1);
  if (!pending_.empty() && pending_.front() == 0) {
    // Chunk 0 goes alone: the service learns about the file before anything else arrives.
    first_chunk_alone_ = true;
    pending_.pop_front();
    in_flight_ = 1;
    send_chunk(0);
    return;
  }
  fill_window();
}

void UploadTask::fill_window() {
  if (ended_) return;
  while (in_flight_ < kMaxInFlight && !pending_.empty()) {
    std::uint64_t index = pending_.front();
    pending_.pop_front();
    ++in_flight_;
    send_chunk(index);
  }
  if (in_flight_ == 0 && pending_.empty()) {
    if (item_.completed.size() == total_chunks(item_)) return succeed();
    fail(UploadError::of(UploadErrorKind::Network));
  }
}

void UploadTask::send_chunk(std::uint64_t index) {
  auto self = shared_from_this();
  auto deliver = [self, index](Reply reply) {
    self->post([self, index, reply = std::move(reply)]() mutable { self->on_chunk(index, std::move(reply)); });
  };
  const std::uint64_t length = chunk_length(item_, index);
  // The service takes no empty chunk, so an empty file ends here, before anything is sent.
  if (length == 0) return deliver(std::unexpected(UploadError::of(UploadErrorKind::Unavailable)));

  // The buffer comes from the shared budget; the read runs on the blocking pool, once,
  // and every attempt of the request sends those same bytes.
  context_->budget->acquire(cancel_, [self, index, length, deliver](ChunkBuffer buffer) {
    if (!buffer) return deliver(std::unexpected(UploadError::of(UploadErrorKind::Cancelled)));
    const bool posted = self->context_->executors.blocking.post([self, index, length, deliver,
                                                                 buffer = std::move(buffer)]() mutable {
      if (self->cancel_->load()) return deliver(std::unexpected(UploadError::of(UploadErrorKind::Cancelled)));
      // Only fields that stay as they are once the task runs are read here.
      const auto& item = self->item_;
      auto read = read_chunk(self->source_, index * item.chunk_size, length, buffer.get(),
                             self->context_->budget->buffer_bytes());
      if (!read) return deliver(std::unexpected(read.error()));
      net::SharedBytes bytes{buffer, buffer.get(), static_cast<std::size_t>(length)};
      buffer.reset();
      auto& context = *self->context_;
      send_with_retries(context.engine, context.protocol,
                        chunk_request(context.protocol, self->native_key_, item, index, std::move(bytes)),
                        self->cancel_, deliver);
    });
    // The refused read took its buffer back to the budget as it was destroyed.
    if (!posted) deliver(std::unexpected(UploadError::of(UploadErrorKind::SystemFailure)));
  });
}

void UploadTask::on_chunk(std::uint64_t index, Reply reply) {
  --in_flight_;
  if (ended_) return;
  if (cancel_->load()) return fail(UploadError::of(UploadErrorKind::Cancelled));
  if (!reply) return fail(reply.error());
  auto parsed = parse_chunk_reply(*reply);
  if (!parsed) return fail(UploadError::of(UploadErrorKind::Unavailable));
  if (parsed->error) return fail(UploadError::rejected(*parsed->error));
  bool alone = first_chunk_alone_;
  first_chunk_alone_ = false;
  if (!record_chunk(index, *parsed, alone)) return;
  if (alone) last_progress_ = context_->now() - std::chrono::seconds(1);
  fill_window();
}

bool UploadTask::record_chunk(std::uint64_t index, const UploadChunkResponse& reply, bool force_progress) {
  item_.completed.insert(index);
  if (auto id = reply.file_identifier()) file_id_ = std::move(id);
  if (auto saved = context_->queue.upsert(ns_, item_, Save::Soon); !saved) {
    fail(saved.error());
    return false;
  }
  const bool all_in = item_.completed.size() == total_chunks(item_);
  auto now = context_->now();
  if (force_progress || all_in || now - last_progress_ >= context_->progress_interval) {
    if (!context_->emit_progress(item_)) {
      fail(UploadError::of(UploadErrorKind::Unavailable));
      return false;
    }
    last_progress_ = now;
  }
  if (reply.finished() && all_in) {
    succeed();
    return false;
  }
  return true;
}

void UploadTask::succeed() {
  ended_ = true;
  // Saved soon like every record of a task: should the process die first, the item comes
  // back, and resuming it only asks the service, which answers that the upload is complete.
  (void)context_->queue.remove(ns_, item_.id, Save::Soon);
  Json payload = Json::object();
  payload["queueId"] = item_.id;
  payload["uploadId"] = item_.upload_id;
  payload["name"] = item_.filename;
  payload["fileId"] = file_id_ ? Json(*file_id_) : Json(nullptr);
  end();
  context_->events.emit(kCompleteEvent, payload);
  if (context_->desktop) context_->desktop->completed(item_.id, item_.filename);
}

void UploadTask::fail(UploadError error) {
  ended_ = true;
  if (error.kind == UploadErrorKind::Cancelled) {
    (void)context_->queue.remove(ns_, item_.id, Save::Soon);
    end();
    if (context_->desktop) context_->desktop->cancelled(item_.id);
    return;
  }
  item_.state = error.kind == UploadErrorKind::SourceChanged ? QueueItemState::SourceChanged : QueueItemState::Failed;
  (void)context_->queue.upsert(ns_, item_, Save::Soon);
  AppError reason = to_failure_reason(error);
  Json payload = Json::object();
  payload["queueId"] = item_.id;
  payload["uploadId"] = item_.upload_id;
  payload["name"] = item_.filename;
  payload["code"] = std::string(code_name(reason.code));
  payload["message"] = reason.message;
  end();
  context_->events.emit(kFailedEvent, payload);
  if (context_->desktop) context_->desktop->failed(item_.id, item_.filename, reason.message);
}

// Runs before the final event goes out: a page that reacts to it (closing the window,
// installing an update) must no longer find the task counted as running.
void UploadTask::end() {
  // Requests still in flight are abandoned: nobody reads this flag once the entry is gone,
  // and setting it frees their buffers within ~100 ms.
  if (cancel_) {
    cancel_->store(true);
    context_->budget->drop_cancelled_waiters();
  }
  context_->task_ended(item_.id);
}

}  // namespace lumora::upload
