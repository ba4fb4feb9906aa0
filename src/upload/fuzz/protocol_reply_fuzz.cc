// libFuzzer target: the service's replies to the upload status probe and to a chunk, read
// as outside bytes. Byte 0 picks the reader; the rest is the reply body.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "upload/protocol.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumora::upload;
  if (size < 1) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    auto reply = parse_chunk_reply(body);
    if (!reply) return 0;
    const bool finished = reply->finished();
    auto identifier = reply->file_identifier();
    // An identifier comes only from "file_id" or the file object, both of which finish.
    if (identifier) require(finished);
  } else {
    (void)parse_status_reply(body);
  }
  return 0;
}
