#pragma once
// The reference JSON check for differential tests of the cache's fast one.

#include <string_view>

namespace lumora::cache::testing {

// Same contract as is_single_json_value (cache/text.h), decided byte by byte.
bool reference_is_single_json_value(std::string_view text, int max_depth = 127);

}  // namespace lumora::cache::testing
