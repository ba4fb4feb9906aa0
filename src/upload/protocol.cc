/*
 * Works out which chunks of a file are still to be sent, guards the reading of them against
 * changes to the file, and carries one HTTP request through its retries to a single outcome.
 * check_source must come first: it records the file's identity as a SourceFile, which read_chunk
 * compares with the file on disk around its read. The request builders turn a queue item into a
 * net::Request for send_with_retries, whose successful outcome is a body text for the matching
 * parse function. The attempt number and the pending request live in the loop object, which stays
 * alive through its own callbacks.
 */
#include "upload/protocol.h"

#include <cerrno>
#include <fstream>

#include "core/clock.h"
#include "platform/platform.h"

namespace lumora::upload {
namespace {

// The last attempt's number, not a count: a failure is retried while attempt_ is below it, so
// there are at most four waits.
constexpr int kLastAttempt = 4;  // attempts 0..4: at most five
constexpr std::size_t kReplyCap = 1048576;
constexpr std::string_view kDefaultRejection = "The server rejected this upload.";

// Other 4xx answers, such as 400 or 404, would only be repeated by the server, so they end the
// loop at once.
bool retryable(long status) { return status == 408 || status == 429 || status >= 500; }

// The key goes out in two headers here, and both request builders put it in the body as well.
std::vector<std::pair<std::string, std::string>> common_headers(const std::string& native_key) {
  return {{"Authorization", "Bearer " + native_key},
          {"X-Native-Key", native_key},
          {"X-Requested-With", "XMLHttpRequest"}};
}

// The service's own "error" text from a rejection body, or the default text.
std::string rejection_text(const net::Response& response) {
  // A body that was cut off or went over the cap is not parsed, so the default text stands in for
  // it.
  if (response.body_state == net::BodyState::Complete) {
    auto parsed = parse_json(response.body);
    if (parsed && parsed->is_object()) {
      auto error = parsed->find("error");
      if (error != parsed->end() && error->is_string()) return error->get<std::string>();
    }
  }
  return std::string(kDefaultRejection);
}

// One request and its retries; owns itself through the callbacks it hands the engine.
class RequestLoop : public std::enable_shared_from_this<RequestLoop> {
 public:
  RequestLoop(std::shared_ptr<net::HttpEngine> engine, ProtocolSettings settings, net::Request request,
              net::CancelFlag cancel, ReplyDone done)
      : engine_(std::move(engine)),
        settings_(std::move(settings)),
        request_(std::move(request)),
        cancel_(std::move(cancel)),
        done_(std::move(done)) {}

  // Starts one try. The callback holds a shared pointer to the loop, which keeps it alive while
  // the engine works.
  void attempt() {
    if (cancel_->load()) return finish(std::unexpected(UploadError::of(UploadErrorKind::Cancelled)));
    engine_->submit(request_, cancel_, [self = shared_from_this()](auto result) { self->on_reply(std::move(result)); });
  }

 private:
  // Decides between another attempt and the final outcome. Each path calls either back_off or
  // finish and returns, which is what makes done_ run once.
  void on_reply(std::expected<net::Response, net::TransportError> result) {
    if (!result) {
      // Cancellation is checked before the retry rule, since a cancelled request must not be sent
      // again.
      if (result.error() == net::TransportError::Cancelled)
        return finish(std::unexpected(UploadError::of(UploadErrorKind::Cancelled)));
      if (attempt_ < kLastAttempt) return back_off();
      return finish(std::unexpected(UploadError::of(UploadErrorKind::Network)));
    }
    const net::Response& response = *result;
    // A 2xx status is final whatever became of the body: a broken or oversized reply is reported
    // and not retried.
    if (response.status >= 200 && response.status <= 299) {
      switch (response.body_state) {
        case net::BodyState::Broken:
          return finish(std::unexpected(UploadError::of(UploadErrorKind::Network)));
        case net::BodyState::OverLimit:
          return finish(std::unexpected(UploadError::of(UploadErrorKind::Unavailable)));
        case net::BodyState::Complete:
          return finish(std::move(result->body));
      }
    }
    // With a steady 503, attempts 0 to 3 back off here; attempt 4 falls through and ends as a
    // rejection with the server's text.
    if (retryable(response.status) && attempt_ < kLastAttempt) return back_off();
    if (response.status == 401) return finish(std::unexpected(UploadError::of(UploadErrorKind::Unauthorized)));
    finish(std::unexpected(UploadError::rejected(rejection_text(response))));
  }

  void back_off() {
    // The shift doubles the wait for each failed attempt: attempt 0 waits 1 unit, attempt 3 waits
    // 8, so a request spends at most 15 units waiting.
    auto wait = settings_.backoff_unit * (1 << attempt_);
    if (settings_.on_backoff) settings_.on_backoff(attempt_, wait);
    engine_->after(wait, cancel_, [self = shared_from_this()](bool cancelled) {
      if (cancelled) return self->finish(std::unexpected(UploadError::of(UploadErrorKind::Cancelled)));
      // The number goes up only after the wait, so the wait and on_backoff above both use the
      // number of the attempt that failed.
      ++self->attempt_;
      self->attempt();
    });
  }

  void finish(std::expected<std::string, UploadError> outcome) {
    // The body's bytes (a chunk buffer of the budget) go back before the caller hears of
    // the outcome, so the caller's next chunk finds the buffer free.
    request_ = {};
    // The callback is moved out before it runs, so the loop no longer holds on to whatever the
    // callback captured.
    auto done = std::move(done_);
    done(std::move(outcome));
  }

  std::shared_ptr<net::HttpEngine> engine_;
  ProtocolSettings settings_;
  net::Request request_;
  net::CancelFlag cancel_;
  ReplyDone done_;
  int attempt_ = 0;
};

// Returns false only for a value of the wrong type. A missing key and a null both return true and
// leave out untouched, so callers can't tell the two apart.
template <class T>
bool read_optional_string(const Json& object, const char* key, std::optional<T>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->template get<std::string>();
  return true;
}

}  // namespace

std::uint64_t total_chunks(const UploadQueueItem& item) {
  // Rounds up by quotient and remainder, because adding chunk_size - 1 to the size first could
  // overflow for sizes near UINT64_MAX.
  std::uint64_t chunks = item.size / item.chunk_size + (item.size % item.chunk_size != 0 ? 1 : 0);
  // An empty file still counts as one chunk, of length 0, so there is a request to send for it.
  return chunks == 0 ? 1 : chunks;
}

std::uint64_t chunk_length(const UploadQueueItem& item, std::uint64_t index) {
  // Checks by division that the product below fits in 64 bits. A wrapped offset could land inside
  // the file and give a false length.
  if (item.chunk_size != 0 && index > UINT64_MAX / item.chunk_size) return 0;
  std::uint64_t offset = index * item.chunk_size;
  if (offset >= item.size) return 0;
  return std::min(item.chunk_size, item.size - offset);
}

// Returns the indexes in ascending order, from 0 to total - 1, without the completed ones.
std::vector<std::uint64_t> pending_chunks(const UploadQueueItem& item) {
  std::vector<std::uint64_t> pending;
  for (std::uint64_t i = 0, total = total_chunks(item); i < total; ++i)
    if (!item.completed.contains(i)) pending.push_back(i);
  return pending;
}

std::uint64_t bytes_sent(const UploadQueueItem& item) {
  std::uint64_t sum = 0;
  for (auto index : item.completed) {
    std::uint64_t length = chunk_length(item, index);
    // The sum stops at UINT64_MAX instead of wrapping to a small number. Indexes beyond the end
    // add 0, since chunk_length returns 0 for them.
    sum = (sum > UINT64_MAX - length) ? UINT64_MAX : sum + length;
  }
  return std::min(sum, item.size);
}

std::expected<SourceFile, UploadError> check_source(const UploadQueueItem& item) {
  auto info = platform::file_info(item.source_path);
  if (!info) {
    // Only a missing file counts as changed here; other failures, such as a denied permission, are
    // SourceUnreadable.
    return std::unexpected(UploadError::of(info.error().code == ENOENT ? UploadErrorKind::SourceChanged
                                                                      : UploadErrorKind::SourceUnreadable));
  }
  if (!info->regular || info->size != item.size) return std::unexpected(UploadError::of(UploadErrorKind::SourceChanged));
  auto millis = millis_since_epoch(info->modified_seconds, info->modified_nanoseconds);
  if (!millis) return std::unexpected(UploadError::of(UploadErrorKind::SourceUnreadable));
  if (*millis != item.modified_millis) return std::unexpected(UploadError::of(UploadErrorKind::SourceChanged));
  // The device and file id were not queued with the item; they are taken now and fix which file
  // later reads must find.
  return SourceFile{item.source_path, info->device, info->file_id, info->size, *millis};
}

namespace {

// Device and file id catch another file renamed onto the path, even when its size and time are
// equal. A time that can't be converted counts as a mismatch.
bool is_same_file(const SourceFile& source, const platform::FileInfo& info) {
  auto millis = millis_since_epoch(info.modified_seconds, info.modified_nanoseconds);
  return info.regular && info.device == source.device && info.file_id == source.file_id &&
         info.size == source.size && millis && *millis == source.modified_millis;
}

}  // namespace

std::expected<void, UploadError> read_chunk(const SourceFile& source, std::uint64_t offset, std::uint64_t length,
                                            std::uint8_t* into, std::size_t capacity) {
  // Must come before the read, since the span below is built from length alone and would reach
  // past the buffer.
  if (length > capacity) return std::unexpected(UploadError::of(UploadErrorKind::FileIo));
  auto read = platform::read_file_range(source.path, offset, {into, static_cast<std::size_t>(length)});
  if (!read) {
    return std::unexpected(UploadError::of(read.error().code == ENOENT ? UploadErrorKind::SourceChanged
                                                                      : UploadErrorKind::FileIo));
  }
  // Identity is tested before the byte count, so a file truncated during the read is reported as
  // SourceChanged and not as FileIo. On this error the buffer may already hold bytes, which must
  // not be used.
  if (!is_same_file(source, read->before) || !is_same_file(source, read->after))
    return std::unexpected(UploadError::of(UploadErrorKind::SourceChanged));
  // An unchanged file can still give too few bytes when the range passes its end: 10 bytes at
  // offset 95 of a 100-byte file yield 5.
  if (read->bytes != length) return std::unexpected(UploadError::of(UploadErrorKind::FileIo));
  return {};
}

bool UploadChunkResponse::finished() const {
  // The comparison is exact and case-sensitive, and an absent status compares unequal.
  return status == "complete" || file.has_value() || file_id.has_value();
}

std::optional<std::string> UploadChunkResponse::file_identifier() const {
  if (file_id) return file_id;
  if (file && file->is_object()) {
    auto id = file->find("id");
    if (id != file->end() && id->is_string()) return id->get<std::string>();
  }
  return std::nullopt;
}

std::optional<UploadStatusResponse> parse_status_reply(std::string_view body) {
  auto parsed = parse_json_record(body);
  if (!parsed) return std::nullopt;
  const Json& object = *parsed;
  UploadStatusResponse reply;
  if (auto it = object.find("received"); it != object.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& index : *it) {
      // Accepts a non-negative integer however the JSON value stores it, signed or unsigned;
      // negatives, fractions and strings fail the whole reply.
      if (!index.is_number_unsigned() && !(index.is_number_integer() && index.get<std::int64_t>() >= 0))
        return std::nullopt;
      reply.received.push_back(index.get<std::uint64_t>());
    }
  }
  if (auto it = object.find("complete"); it != object.end()) {
    // Unlike the optional strings, a null here is refused, and so is a null "received"; leaving
    // the key out is fine and keeps the default.
    if (!it->is_boolean()) return std::nullopt;
    reply.complete = it->get<bool>();
  }
  if (!read_optional_string(object, "file_id", reply.file_id)) return std::nullopt;
  if (!read_optional_string(object, "error", reply.error)) return std::nullopt;
  return reply;
}

std::optional<UploadChunkResponse> parse_chunk_reply(std::string_view body) {
  auto parsed = parse_json_record(body);
  if (!parsed) return std::nullopt;
  const Json& object = *parsed;
  UploadChunkResponse reply;
  if (!read_optional_string(object, "status", reply.status) ||
      !read_optional_string(object, "file_id", reply.file_id) ||
      !read_optional_string(object, "error", reply.error))
    return std::nullopt;
  // Any non-null type is kept, because its mere presence signals the end of the upload;
  // file_identifier checks the type later.
  if (auto it = object.find("file"); it != object.end() && !it->is_null()) reply.file = *it;
  return reply;
}

net::Request status_request(const ProtocolSettings& settings, const std::string& native_key,
                            const UploadQueueItem& item) {
  net::Request request;
  request.url = settings.origin + "/?api=upload_status";
  request.headers = common_headers(native_key);
  request.body = net::FormBody{{{"upload_id", item.upload_id}, {"native_key", native_key}}};
  request.max_response_bytes = kReplyCap;
  return request;
}

net::Request chunk_request(const ProtocolSettings& settings, const std::string& native_key,
                           const UploadQueueItem& item, std::uint64_t index, net::SharedBytes bytes) {
  net::Request request;
  request.url = settings.origin + "/?api=upload_chunk";
  request.headers = common_headers(native_key);
  request.body = net::MultipartBody{{
      net::file_part("chunk", std::move(bytes), item.filename),
      net::text_part("upload_id", item.upload_id),
      net::text_part("chunk_index", std::to_string(index)),
      net::text_part("total_chunks", std::to_string(total_chunks(item))),
      net::text_part("filename", item.filename),
      net::text_part("folder", item.folder),
      net::text_part("total_size", std::to_string(item.size)),
      net::text_part("native_key", native_key),
  }};
  request.max_response_bytes = kReplyCap;
  return request;
}

void send_with_retries(std::shared_ptr<net::HttpEngine> engine, const ProtocolSettings& settings,
                       net::Request request, net::CancelFlag cancel, ReplyDone done) {
  // The loop has to be owned by a shared_ptr before attempt runs, because attempt calls
  // shared_from_this. This local pointer ends with the function, and the engine's callbacks take
  // over.
  auto loop = std::make_shared<RequestLoop>(std::move(engine), settings, std::move(request), std::move(cancel),
                                            std::move(done));
  loop->attempt();
}

}  // namespace lumora::upload
