#pragma once
// The wire side of one file upload: checking the source file, the status probe, one chunk
// request, and the request loop with its retries, back-off, reply cap and error mapping.
// Requests are asynchronous on the shared HTTP engine; completions arrive on the engine
// thread and must be handed on quickly.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "net/http_engine.h"
#include "upload/queue.h"

namespace lumora::upload {

// --- Chunk arithmetic (chunk_size > 0) ---
std::uint64_t total_chunks(const UploadQueueItem& item);
// 0 when the chunk starts at or beyond the end of the file.
std::uint64_t chunk_length(const UploadQueueItem& item, std::uint64_t index);
std::vector<std::uint64_t> pending_chunks(const UploadQueueItem& item);
// min(size, sum of the completed chunks' lengths).
std::uint64_t bytes_sent(const UploadQueueItem& item);

// The file an upload reads from, as it was when its task started.
struct SourceFile {
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t file_id = 0;
  std::uint64_t size = 0;
  std::uint64_t modified_millis = 0;
};

// The source file when it still has the queued size and modification time; otherwise
// SourceChanged (missing, not a regular file, other size or time) or SourceUnreadable.
std::expected<SourceFile, UploadError> check_source(const UploadQueueItem& item);

// Reads exactly `length` bytes at `offset` of `source` into `into`, which holds `capacity`
// bytes. The bytes are only good when the file read is still `source` (same file, size and
// modification time before and after the read): otherwise SourceChanged, so an edited,
// truncated or replaced file never mixes into one upload. A length beyond the capacity is
// refused before anything is read; other read failures are FileIo.
// Blocking: run it on the blocking pool.
std::expected<void, UploadError> read_chunk(const SourceFile& source, std::uint64_t offset, std::uint64_t length,
                                            std::uint8_t* into, std::size_t capacity);

struct UploadStatusResponse {
  std::vector<std::uint64_t> received;
  bool complete = false;
  std::optional<std::string> file_id;
  std::optional<std::string> error;
};

struct UploadChunkResponse {
  std::optional<std::string> status;
  std::optional<std::string> file_id;
  std::optional<std::string> error;
  std::optional<Json> file;  // absent when missing or null

  // "status" is "complete", or "file" is present, or "file_id" is present.
  bool finished() const;
  // "file_id", else the string "id" of an object "file", else nullopt.
  std::optional<std::string> file_identifier() const;
};

// nullopt when the body is not the expected object (wrong types, repeated keys, ...).
std::optional<UploadStatusResponse> parse_status_reply(std::string_view body);
std::optional<UploadChunkResponse> parse_chunk_reply(std::string_view body);

struct ProtocolSettings {
  std::string origin;  // the service origin, e.g. "https://localhost:8443"
  // Back-off after failed attempt n waits 2^n units (1, 2, 4, 8 s in the product).
  std::chrono::milliseconds backoff_unit{1000};
  // Tests watch the waits; called before each back-off with the attempt number and wait.
  std::function<void(int attempt, std::chrono::milliseconds wait)> on_backoff;
};

// The status probe: POST /?api=upload_status with the form fields upload_id, native_key.
net::Request status_request(const ProtocolSettings& settings, const std::string& native_key,
                            const UploadQueueItem& item);
// One chunk: POST /?api=upload_chunk, multipart parts in the protocol's order.
net::Request chunk_request(const ProtocolSettings& settings, const std::string& native_key,
                           const UploadQueueItem& item, std::uint64_t index, net::SharedBytes bytes);

// The 2xx reply body (at most 1 MiB), or the loop's error: Cancelled, Network,
// Unavailable (reply over the cap), Unauthorized, Rejected.
using ReplyDone = std::function<void(std::expected<std::string, UploadError>)>;

// Up to five attempts of `request` with back-off between them; `done` runs once, on the
// engine thread.
void send_with_retries(std::shared_ptr<net::HttpEngine> engine, const ProtocolSettings& settings,
                       net::Request request, net::CancelFlag cancel, ReplyDone done);

}  // namespace lumora::upload
