/*
 * Classifies text by walking it one UTF-8 sequence at a time. utf8_sequence() is the shared step:
 * it returns how far to advance, and its 0 makes is_blank() and is_valid_utf8() answer false.
 * is_denied_key() uses is_blank() first, then searches a lowercased copy of the key.
 */
#include "cache/text.h"

#include <cstdint>
#include <memory>
#include <string>

#include "core/check.h"
#include "core/encoding.h"

namespace lumora::cache {
namespace {

using Byte = unsigned char;

// Length of the well-formed UTF-8 sequence at p (1 to 4), or 0 when it is malformed.
// REQUIRES: p < end.
inline std::size_t utf8_sequence(const Byte* p, const Byte* end, char32_t* code_point = nullptr) {
  Byte c = p[0];
  if (c < 0x80) {
    if (code_point) *code_point = c;
    return 1;
  }
  // Checks the bound before reading, so a sequence cut off by the end of the text is malformed and
  // not read past.
  auto cont = [&](std::size_t i) { return p + i < end && (p[i] & 0xC0) == 0x80; };
  // Leads C0 and C1 could only encode values below 0x80, so they fall through to 0. Bytes C3 A9
  // give 3 << 6 | 0x29 = U+00E9.
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    if (code_point) *code_point = (c & 0x1Fu) << 6 | (p[1] & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (c == 0xED && p[1] > 0x9F) return 0;  // surrogates
    if (code_point) *code_point = (c & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (c == 0xF4 && p[1] > 0x8F) return 0;  // above U+10FFFF
    if (code_point)
      *code_point = (c & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
    return 4;
  }
  return 0;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_blank(std::string_view text) {
  auto p = reinterpret_cast<const Byte*>(text.data());
  auto end = p + text.size();
  while (p < end) {
    char32_t c = 0;
    std::size_t n = utf8_sequence(p, end, &c);
    if (n == 0 || !is_white_space(c)) return false;
    p += n;
  }
  return true;
}

bool is_valid_utf8(std::string_view text) {
  auto p = reinterpret_cast<const Byte*>(text.data());
  auto end = p + text.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    std::size_t n = utf8_sequence(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

bool is_denied_key(std::string_view key) {
  if (is_blank(key)) return true;
  std::string lowered(key);
  // Bytes of multi-byte characters are all 0x80 or above, so this folding cannot alter them.
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Entries must be lowercase, because they are compared with the lowered copy.
  for (std::string_view denied : {"drm:decrypted", "payment", "session-token", "api=drm_license"})
    if (lowered.find(denied) != std::string::npos) return true;
  return false;
}

// The whole key must match exactly, including case.
bool is_client_owned_key(std::string_view key) { return key == kUploadQueueKey; }

}  // namespace lumora::cache
