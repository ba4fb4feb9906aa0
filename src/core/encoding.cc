/*
 * Converts bytes to and from hex and Base64. Both Base64 forms share one encoder and one digit
 * decoder, which differ only in the alphabet or reverse table passed in. Padding is handled
 * outside the digit decoder: decode_base64 strips it first, and decode_base64url passes its text
 * straight on, so a "=" there fails as an unknown character.
 */
#include "core/encoding.h"

#include <array>

namespace lumora {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Maps a character to its 6-bit value. Unknown characters need -1 because 0 is the value of 'A';
// the cast to unsigned keeps bytes from 0x80 up from becoming negative indexes.
constexpr std::array<std::int8_t, 256> reverse(const char* alphabet) {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kStandardReverse = reverse(kStandard);
constexpr auto kUrlSafeReverse = reverse(kUrlSafe);

std::string encode(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = in.size() - i;
  // One byte fills two digits, the second ending in four zero bits: "f" (0x66) gives 25 and 32, so
  // "Zg".
  if (rest == 1) {
    std::uint32_t v = in[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes the digits of `text` (no padding in it); a lone trailing digit or set trailing
// bits make the text non-canonical.
std::optional<Bytes> decode_digits(std::string_view text, const std::array<std::int8_t, 256>& table) {
  // A lone digit carries 6 bits, less than a byte. The final check would miss "A", whose bits are
  // all zero.
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = table[static_cast<std::uint8_t>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // Over four digits, bits goes 6, 4, 2, 0, and a byte comes out at each digit but the first.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Keeps only the bits not yet written, so the final check sees just the leftovers.
      acc &= (1u << bits) - 1;
    }
  }
  // "Zh" leaves 1 in its last four bits and is refused, while "Zg" leaves 0 and gives "f".
  if (acc != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 15];
  }
  return out;
}

std::optional<Bytes> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    // An uppercase digit or any other character gives -1 and drops the whole result.
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

bool is_lower_hex(std::string_view text, std::size_t digits) {
  if (text.size() != digits) return false;
  for (char c : text)
    if (hex_value(c) < 0) return false;
  return true;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  return encode(bytes, kStandard, true);
}

std::optional<Bytes> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // Strips two "=" at most; a third stays in the text and fails as an unknown digit.
  if (!text.empty() && text.back() == '=') padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  return decode_digits(text.substr(0, text.size() - padding), kStandardReverse);
}

std::optional<std::size_t> decoded_base64_size(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // Cannot wrap: text with padding has at least four characters here, so "Zg==" gives 3 - 2 = 1,
  // and empty text gives 0.
  return text.size() / 4 * 3 - padding;
}

std::string encode_base64url(std::span<const std::uint8_t> bytes) {
  return encode(bytes, kUrlSafe, false);
}

std::optional<Bytes> decode_base64url(std::string_view text) {
  return decode_digits(text, kUrlSafeReverse);
}

}  // namespace lumora
