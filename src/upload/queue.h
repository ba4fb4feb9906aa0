#pragma once
// The persistent upload queue: per namespace, one JSON document kept as a desktop-cache
// entry, and held in memory from its first use in a run. Every change is a
// read-modify-write of the whole list, serialised so no concurrent change is lost.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "upload/upload_error.h"

namespace lumora::upload {

inline constexpr std::string_view kQueueKey = "upload-queue";  // a key the page may not write
inline constexpr std::int64_t kQueueTtlSeconds = 2592000;  // 30 days, renewed by every save
inline constexpr std::uint64_t kChunkSize = 16777216;      // 16 MiB

enum class QueueItemState { Queued, Uploading, Failed, SourceChanged };

struct UploadQueueItem {
  std::string id;           // "queue_" + 24 hex digits
  std::string source_path;  // canonical absolute path
  std::string filename;     // last path component, valid Unicode, not empty
  std::uint64_t size = 0;
  std::uint64_t modified_millis = 0;
  std::string folder;     // destination folder on the service
  std::string upload_id;  // "nat_" + 24 hex digits
  std::uint64_t chunk_size = kChunkSize;
  std::set<std::uint64_t> completed;  // ordered, so it is written ascending
  QueueItemState state = QueueItemState::Queued;

  friend bool operator==(const UploadQueueItem&, const UploadQueueItem&) = default;
};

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

class UploadQueue {
 public:
  explicit UploadQueue(std::shared_ptr<QueueStorage> storage) : storage_(std::move(storage)) {}

  // A copy of the namespace's list; read from storage the first time only. An unreadable
  // or invalid stored document counts as an empty queue (and an invalid one is deleted).
  // Items that do not hold together are left out, and the list without them is saved.
  // InvalidRequest for a namespace not yet held once limits::kUploadQueueNamespaces are.
  std::expected<std::vector<UploadQueueItem>, UploadError> load(std::string_view ns);
  // Writes the list; does not touch the in-memory map.
  std::expected<void, UploadError> save(std::string_view ns, const std::vector<UploadQueueItem>& items);
  // Replaces the item with the same id in place, or appends it.
  std::expected<void, UploadError> upsert(std::string_view ns, const UploadQueueItem& item);
  // Appends a new item; InvalidRequest when the namespaces held already queue
  // limits::kUploadItemsPerFile items of its source file.
  std::expected<void, UploadError> add(std::string_view ns, const UploadQueueItem& item);
  // Removes every item with the id; an unknown id still rewrites the document.
  std::expected<void, UploadError> remove(std::string_view ns, std::string_view id);

 private:
  // `change` edits the loaded list and may refuse; nothing is saved then.
  template <class Change>
  std::expected<void, UploadError> update(std::string_view ns, Change change);
  // Items of `source` in `items` (the namespace `ns` being changed) and in every other
  // namespace held.
  std::size_t items_of_source(std::string_view ns, const std::vector<UploadQueueItem>& items,
                              std::string_view source);

  std::shared_ptr<QueueStorage> storage_;
  // Held from load to map update by upsert and remove. Taken before queue_lock_.
  std::mutex update_lock_;
  // The queue lock: guards queues_; held across the storage read inside load.
  std::mutex queue_lock_;
  std::map<std::string, std::vector<UploadQueueItem>, std::less<>> queues_;
};

}  // namespace lumora::upload
