// libFuzzer target: the canonical Base64 decoders (standard with padding, URL-safe without)
// and hex. Whatever decodes must encode back to exactly the input text (one accepted form
// per byte string), and any bytes must survive a round trip through each encoder.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "core/encoding.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::span<const std::uint8_t> bytes(data, size);

  if (auto decoded = lumora::decode_base64(text)) {
    require(lumora::encode_base64(*decoded) == text);
    // The size a limit is checked against before decoding is the size decoding gives.
    require(lumora::decoded_base64_size(text) == decoded->size());
  }
  if (auto decoded = lumora::decode_base64url(text)) require(lumora::encode_base64url(*decoded) == text);
  if (auto decoded = lumora::from_hex(text)) require(lumora::to_hex(*decoded) == text);

  auto standard = lumora::decode_base64(lumora::encode_base64(bytes));
  require(standard && std::equal(standard->begin(), standard->end(), bytes.begin(), bytes.end()));
  auto url_safe = lumora::decode_base64url(lumora::encode_base64url(bytes));
  require(url_safe && std::equal(url_safe->begin(), url_safe->end(), bytes.begin(), bytes.end()));
  return 0;
}
