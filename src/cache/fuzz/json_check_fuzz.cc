// libFuzzer target: the cache's fast JSON check must give the same answer as the
// byte-by-byte reference on every input, and neither may crash or read out of bounds.
// The first byte picks a depth limit near the edges that matter, so short inputs reach it.
// Run by scripts/fuzz json_check.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cache/testing/json_reference.h"
#include "cache/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int max_depth = data[0] % 8 == 0 ? 127 : data[0] % 8;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (lumora::cache::is_single_json_value(text, max_depth) !=
      lumora::cache::testing::reference_is_single_json_value(text, max_depth))
    std::abort();
  return 0;
}
