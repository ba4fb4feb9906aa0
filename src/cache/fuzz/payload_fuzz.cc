// libFuzzer target: opening a payload file, whose bytes come from disk as outside input.
// Byte 0 picks the case, byte 1 splits the rest into associated data and payload:
//   0  the payload as given must not open (nothing authenticates without the key's tag)
//      unless it is a sealed payload, and must never crash;
//   1  the payload is sealed first: it opens to the same bytes, and with any one bit of it
//      flipped (at a position taken from the data) it does not open.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "cache/crypto.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

constexpr lumora::cache::MasterKey kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumora::cache;
  if (size < 2) return 0;
  const std::span<const std::uint8_t> rest(data + 2, size - 2);
  const std::size_t split = rest.size() * data[1] / 256;
  const auto associated = rest.first(split);
  const auto body = rest.subspan(split);

  if ((data[0] & 1) == 0) {
    auto opened = open_payload(kKey, associated, body);
    if (opened) require(opened->size() + 29 == body.size());
    return 0;
  }
  auto sealed = seal_payload(kKey, associated, body);
  require(sealed.has_value());
  auto opened = open_payload(kKey, associated, *sealed);
  require(opened && std::equal(opened->begin(), opened->end(), body.begin(), body.end()));
  auto damaged = *sealed;
  const std::size_t bit = (static_cast<std::size_t>(data[0]) << 8 | data[1]) % (damaged.size() * 8);
  damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
  require(!open_payload(kKey, associated, damaged).has_value());
  return 0;
}
