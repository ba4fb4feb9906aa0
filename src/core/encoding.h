#pragma once
// Lowercase hex and the two Base64 forms the system speaks: standard with padding
// (decoding only canonical text, so each byte string has exactly one accepted form) and
// URL-safe without padding.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumora {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Two lowercase digits per byte, high nibble first.
std::string to_hex(std::span<const std::uint8_t> bytes);
// Accepts lowercase digits only; odd length or any other character gives nullopt.
std::optional<Bytes> from_hex(std::string_view text);
// True when text is exactly `digits` lowercase hex digits.
bool is_lower_hex(std::string_view text, std::size_t digits);

std::string encode_base64(std::span<const std::uint8_t> bytes);
// Standard alphabet, "=" padding required, no white space, trailing bits zero.
std::optional<Bytes> decode_base64(std::string_view text);
// How many bytes decode_base64 gives for `text` should it decode, read from its length and
// padding alone, so that a size limit is applied before anything is decoded or allocated.
// nullopt when the length is not that of padded standard Base64 (decoding then fails too).
std::optional<std::size_t> decoded_base64_size(std::string_view text);

std::string encode_base64url(std::span<const std::uint8_t> bytes);
// URL-safe alphabet, no padding, trailing bits zero.
std::optional<Bytes> decode_base64url(std::string_view text);

}  // namespace lumora
