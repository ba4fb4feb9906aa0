#pragma once
// HTTP requests as the upload code builds them, and what comes back. Bodies refer to
// shared buffers so that a retried request sends the same bytes without copying them.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace lumora::net {

// Set by whoever wants a request (or a wait) to stop; the engine notices within ~100 ms.
// Only ever set, never cleared.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
inline CancelFlag new_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Bytes shared read-only between the caller and every attempt that sends them; `owner`
// keeps the memory alive while any request still reads it.
struct SharedBytes {
  std::shared_ptr<const void> owner;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;

  explicit operator bool() const { return owner != nullptr; }
};

inline SharedBytes share_bytes(std::vector<std::uint8_t> bytes) {
  auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  return {owned, owned->data(), owned->size()};
}

struct FormField {
  std::string name;
  std::string value;
};

// application/x-www-form-urlencoded, fields in the given order.
struct FormBody {
  std::vector<FormField> fields;
};

// One part of a multipart/form-data body: a text field, or a file part when `file` is set
// (then `filename` names it in the part header).
struct MultipartPart {
  std::string name;
  std::string value;
  SharedBytes file;
  std::string filename;
};

inline MultipartPart text_part(std::string name, std::string value) {
  return {std::move(name), std::move(value), {}, {}};
}
inline MultipartPart file_part(std::string name, SharedBytes bytes, std::string filename) {
  return {std::move(name), {}, std::move(bytes), std::move(filename)};
}

// multipart/form-data with a random boundary, parts in the given order.
struct MultipartBody {
  std::vector<MultipartPart> parts;
};

// Bytes sent as they stand (a JSON body); the request's headers name their Content-Type.
struct BytesBody {
  std::string bytes;
};

// A transfer slower than `bytes_per_second` for `period` on end is abandoned, so a peer
// that stops sending (or never starts) does not hold the request until its time-out.
struct LowSpeedLimit {
  long bytes_per_second = 0;
  std::chrono::seconds period{0};
};

// POST when a body is given, GET otherwise. Only https is ever spoken.
struct Request {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::variant<std::monostate, FormBody, MultipartBody, BytesBody> body;
  // Reply bytes kept; a longer reply is cut off and reported as over the limit, and one
  // that declares a longer length is refused before any of its body is read.
  std::size_t max_response_bytes = 1 << 20;
  // In place of the client's whole-request time-out, when set.
  std::optional<std::chrono::milliseconds> timeout{};
  std::optional<LowSpeedLimit> low_speed{};
  // Told of each piece of a 2xx reply body as it is kept: its length, and the reply's
  // declared content length when it has one. Runs on the engine thread: keep it short.
  std::function<void(std::size_t length, std::optional<std::uint64_t> content_length)> on_body{};
};

enum class BodyState {
  Complete,   // the whole reply body is in `body`
  OverLimit,  // more than max_response_bytes arrived; reading stopped there
  Broken,     // the connection failed after the status line
};

struct Response {
  long status = 0;
  std::string body;
  BodyState body_state = BodyState::Complete;
  // The reply's ETag as sent (quotes included), "" without one or when it is unreasonably
  // long: what a conditional request names in If-None-Match.
  std::string entity_tag;
};

enum class TransportError {
  Cancelled,   // the cancel flag was set before the reply arrived
  NoResponse,  // connection, TLS or time-out failure before any status line
};

inline Request get_request(std::string url) {
  Request request;
  request.url = std::move(url);
  return request;
}

// The form-urlencoded serialisation of the fields (space as "+", unreserved bytes kept).
std::string encode_form(const std::vector<FormField>& fields);

}  // namespace lumora::net
