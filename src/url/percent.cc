#include "url/percent.h"

#include <array>

namespace lumora::url_internal {
namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

// The ASCII members of each set beyond the C0 controls and U+007F, one table row per set.
constexpr std::string_view kSetMembers[] = {
    "",                                   // C0Control
    " \"<>`",                             // Fragment
    " \"#<>",                             // Query
    " \"#<>'",                            // SpecialQuery
    " \"#<>?^`{}",                        // Path
    " \"#<>?^`{}/:;=@[\\]|",              // Userinfo
    " \"#<>?^`{}/:;=@[\\]|$%&+,",         // Component
    " \"#<>?^`{}/:;=@[\\]|$%&+,!'()~",    // FormUrlencoded
};
constexpr int kSetCount = sizeof(kSetMembers) / sizeof(kSetMembers[0]);

constexpr std::array<std::uint8_t, 128> build_table() {
  std::array<std::uint8_t, 128> table{};
  for (int set = 0; set < kSetCount; ++set) {
    const auto bit = static_cast<std::uint8_t>(1u << set);
    for (int c = 0; c < 0x20; ++c) table[c] |= bit;
    table[0x7F] |= bit;
    for (char c : kSetMembers[set]) table[static_cast<unsigned char>(c)] |= bit;
  }
  return table;
}

constexpr std::array<std::uint8_t, 128> kSets = build_table();

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool is_ascii_hex_digit(char c) { return hex_value(c) >= 0; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool in_encode_set(unsigned char byte, EncodeSet set) {
  if (byte >= 0x80) return true;
  return (kSets[byte] >> static_cast<int>(set)) & 1u;
}

void append_percent_encoded(std::string& out, unsigned char byte, EncodeSet set) {
  if (!in_encode_set(byte, set)) {
    out.push_back(static_cast<char>(byte));
    return;
  }
  out.push_back('%');
  out.push_back(kHexUpper[byte >> 4]);
  out.push_back(kHexUpper[byte & 0xF]);
}

std::string percent_encode(std::string_view text, EncodeSet set, bool space_as_plus) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (space_as_plus && c == ' ') {
      out.push_back('+');
    } else {
      append_percent_encoded(out, static_cast<unsigned char>(c), set);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string to_valid_utf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    int needed = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      needed = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      needed = 2;
      if (b == 0xE0) lower = 0xA0;
      if (b == 0xED) upper = 0x9F;  // no UTF-16 surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      needed = 3;
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int seen = 0;
    while (seen < needed && j < n) {
      const auto c = static_cast<unsigned char>(bytes[j]);
      if (c < lower || c > upper) break;
      lower = 0x80;
      upper = 0xBF;
      ++j;
      ++seen;
    }
    if (seen == needed) {
      out.append(bytes.substr(i, j - i));
    } else {
      out += kReplacement;  // the offending byte is read again as the start of what follows
    }
    i = j;
  }
  return out;
}

}  // namespace lumora::url_internal
