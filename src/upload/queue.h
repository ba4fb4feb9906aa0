#pragma once
// The persistent upload queue: per namespace, one JSON document kept as a desktop-cache
// entry, and held in memory from its first use in a run; the memory copy is the one that
// counts.
//
// A change is written at once (enqueuing, a cancel command: the caller hears whether it
// was stored) or soon (what upload tasks record: chunks, states, ends). Soon means a
// writer thread rewrites the namespace's document a short while after its first unsaved
// change, carrying every change made until then; the while grows with the document, so a
// queue of thousands is rewritten every few seconds, never per chunk. One
// write at a time, and each write takes the list as it is when the write starts, so the
// last state always wins. Whatever is still unwritten is written by flush() and when the
// queue is destroyed.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "upload/queue_item.h"
#include "upload/queue_list.h"
#include "upload/upload_error.h"

namespace lumora::upload {

inline constexpr std::string_view kQueueKey = "upload-queue";  // a key the page may not write
inline constexpr std::int64_t kQueueTtlSeconds = 2592000;  // 30 days, renewed by every save

// A stored item is outside input (the page could once write the cache entry, and a damaged
// file reads as anything). It holds together when it uses this client's one chunk size,
// names an absolute path, and every completed index is a chunk of the file.
bool holds_together(const UploadQueueItem& item);

// The stored document: a compact JSON array, keys in field order. Fails with
// Serialization when a text field is not valid UTF-8.
std::expected<std::string, UploadError> encode_queue(const std::vector<UploadQueueItem>& items);
// Strict: every element an object with all ten keys of the right types, no repeated key,
// a known state; other keys ignored. nullopt when the document is invalid.
std::optional<std::vector<UploadQueueItem>> decode_queue(std::string_view text);

bool is_valid_utf8(std::string_view text);

// Where the queue documents live. The production implementation is the desktop cache
// (key kQueueKey, time to live kQueueTtlSeconds, media type application/json).
class QueueStorage {
 public:
  enum class Failure {
    Unreadable,  // the stored payload could not be opened; the cache already dropped it
    Failed,      // any other cache error
  };
  virtual ~QueueStorage() = default;
  virtual std::expected<std::optional<std::string>, Failure> read(std::string_view ns) = 0;
  virtual std::expected<void, Failure> write(std::string_view ns, std::string_view document) = 0;
  // Errors are ignored by the only caller.
  virtual void discard(std::string_view ns) = 0;
};

// When a change reaches the stored document.
enum class Save {
  Now,   // before the call returns; a failed write undoes the change and is returned
  Soon,  // by the writer thread, with the changes around it
};

// How long a soon-saved change may wait: `delay`, or `per_mib` for each MiB of the
// namespace's last written document when that is longer, at most `longest`. A long queue
// is then written at no more bytes per second than a short one (256 KiB/s), so what the
// writes cost per file stays the same however many files wait.
struct QueueSaveTiming {
  std::chrono::milliseconds delay{250};
  std::chrono::milliseconds per_mib{4000};
  std::chrono::milliseconds longest{10000};
};

class UploadQueue {
 public:
  explicit UploadQueue(std::shared_ptr<QueueStorage> storage, QueueSaveTiming timing = {});
  // Writes what is still unwritten (errors are lost: nobody is left to hear them).
  ~UploadQueue();
  UploadQueue(const UploadQueue&) = delete;
  UploadQueue& operator=(const UploadQueue&) = delete;

  // A copy of the namespace's list; read from storage the first time only. An unreadable
  // or invalid stored document counts as an empty queue (and an invalid one is deleted).
  // Items that do not hold together are left out, and the list without them is saved.
  // InvalidRequest for a namespace not yet held once limits::kUploadQueueNamespaces are.
  std::expected<std::vector<UploadQueueItem>, UploadError> load(std::string_view ns);
  // Writes the list; does not touch the in-memory map.
  std::expected<void, UploadError> save(std::string_view ns, const std::vector<UploadQueueItem>& items);
  // Replaces the item with the same id in place, or appends it. Serialization (and
  // nothing changes) when a text field is not valid UTF-8, whenever the item is saved.
  std::expected<void, UploadError> upsert(std::string_view ns, const UploadQueueItem& item, Save when = Save::Now);
  // Appends new items in order, saved now, and returns how many: fewer than given when
  // the next one would pass limits::kUploadItemsPerFile items of its source file over the
  // namespaces held (that one and those after it are not added).
  std::expected<std::size_t, UploadError> add(std::string_view ns, const std::vector<UploadQueueItem>& items);
  // One item; InvalidRequest when its file is at its bound.
  std::expected<void, UploadError> add(std::string_view ns, const UploadQueueItem& item);
  // Removes every item with the id; an unknown id still rewrites the document (now).
  std::expected<void, UploadError> remove(std::string_view ns, std::string_view id, Save when = Save::Now);
  // Writes every namespace that has unwritten changes, after any write already under way
  // has landed; the first failure is returned, and a namespace that failed stays due.
  std::expected<void, UploadError> flush();

 private:
  using Clock = std::chrono::steady_clock;
  struct Held {
    QueueList list;
    bool unsaved = false;
    Clock::time_point due;           // when unsaved changes are written
    std::size_t document_bytes = 0;  // of the last write
  };

  // The namespace's entry, read from storage on first use. Called with queue_lock_ held.
  std::expected<Held*, UploadError> hold(std::string_view ns);
  std::chrono::milliseconds wait_for(const Held& held) const;
  // `change` edits the held list and returns how to undo it; the list is then written at
  // once, and undone when the write fails.
  template <class Change>
  std::expected<void, UploadError> change_now(std::string_view ns, Change change);
  // `change` edits the held list; the writer is woken to write it later.
  template <class Change>
  std::expected<void, UploadError> change_soon(std::string_view ns, Change change);
  std::expected<void, UploadError> write_unsaved(const std::string& ns);
  std::expected<void, UploadError> write_unsaved_holding_write_lock(const std::string& ns);
  void run_writer();

  std::shared_ptr<QueueStorage> storage_;
  const QueueSaveTiming timing_;
  // One write at a time, from taking the list to storing it; taken before queue_lock_.
  std::mutex write_lock_;
  // The queue lock: guards queues_ and the writer's state; held across the storage read
  // inside load and across the write of a change saved now.
  std::mutex queue_lock_;
  std::map<std::string, Held, std::less<>> queues_;
  std::condition_variable writer_wake_;
  bool stopping_ = false;
  std::thread writer_;  // started by the first change saved soon
};

}  // namespace lumora::upload
