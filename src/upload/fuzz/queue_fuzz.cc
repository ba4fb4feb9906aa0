// libFuzzer target: the saved upload queue document, which a run reads back from the cache
// as outside input. Beyond "no crash, no sanitizer report": a document that decodes encodes
// to one that decodes to the same items, and the chunk arithmetic the tasks do on an item
// stays inside the item (no overflow, chunk lengths within the chunk size and the file).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "upload/protocol.h"
#include "upload/queue.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// pending_chunks lists every chunk not yet sent; past this count the list alone would be
// the allocation, so larger items are checked through the counts only.
constexpr std::uint64_t kListedChunks = 1 << 16;

void check_item(const lumora::upload::UploadQueueItem& item) {
  using namespace lumora::upload;
  // The arithmetic requires a chunk size; the queue leaves out (and a task refuses) every
  // item that does not hold together before any of it runs, so only those are checked.
  if (!holds_together(item)) return;
  const std::uint64_t chunks = total_chunks(item);
  require(bytes_sent(item) <= item.size);
  if (chunks == 0) return;
  for (std::uint64_t index : {std::uint64_t{0}, chunks - 1, chunks / 2}) {
    const std::uint64_t length = chunk_length(item, index);
    require(length <= item.chunk_size);
    require(length <= item.size);
  }
  if (chunks <= kListedChunks) {
    auto pending = pending_chunks(item);
    require(pending.size() <= chunks);
    for (std::uint64_t index : pending) require(index < chunks && !item.completed.contains(index));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumora::upload;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto items = decode_queue(text);
  if (!items) return 0;
  for (const auto& item : *items) check_item(item);
  auto encoded = encode_queue(*items);
  if (!encoded) return 0;  // a text field that is not UTF-8 is refused on the way out
  auto again = decode_queue(*encoded);
  require(again.has_value());
  require(*again == *items);
  return 0;
}
