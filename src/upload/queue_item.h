#pragma once
// One queued upload, as the queue keeps it and stores it.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace lumora::upload {

inline constexpr std::uint64_t kChunkSize = 16777216;  // 16 MiB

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

}  // namespace lumora::upload
