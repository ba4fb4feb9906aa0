#pragma once
// Punycode (RFC 3492) for single domain labels, without the "xn--" prefix.

#include <optional>
#include <string>
#include <string_view>

namespace lumora::url_internal {

// Nullopt only when the result would overflow the algorithm's 32-bit state.
std::optional<std::string> punycode_encode(std::u32string_view label);

// Nullopt for text that is not valid Punycode (bad digit, overflow, non-basic code point,
// or a result outside the Unicode scalar values).
std::optional<std::u32string> punycode_decode(std::string_view text);

}  // namespace lumora::url_internal
