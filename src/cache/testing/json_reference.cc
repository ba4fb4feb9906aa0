// The JSON check as it stood before the bulk UTF-8 pass: a byte-at-a-time reader that
// decodes every UTF-8 sequence itself. It is slow and plain, which is what makes it the
// reference the fast check must agree with on every input.

#include "cache/testing/json_reference.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <locale.h>
#include <stdlib.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace lumora::cache::testing {
namespace {

using Byte = unsigned char;

// Length of the well-formed UTF-8 sequence at p (1 to 4), or 0 when it is malformed.
// REQUIRES: p < end.
inline std::size_t utf8_sequence(const Byte* p, const Byte* end) {
  Byte c = p[0];
  if (c < 0x80) {
    return 1;
  }
  auto cont = [&](std::size_t i) { return p + i < end && (p[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (c == 0xED && p[1] > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (c == 0xF4 && p[1] > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Bytes that may appear in a JSON string as they are, without a closer look.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> table{};
  for (int b = 0x20; b < 0x80; ++b) table[b] = true;
  table['"'] = false;
  table['\\'] = false;
  return table;
}();

// Every scanner takes the position to read from and returns the position after what it
// read, or nullptr where the text stops being JSON. Positions travel as values rather
// than living in a member, so the compiler keeps them in registers.
class JsonValidator {
 public:
  JsonValidator(const Byte* end, int max_depth) : end_(end), max_depth_(max_depth) {}

  bool run(const Byte* p) const {
    // Containers open at each level: '[' or '{'. The limit bounds the stack.
    std::string open;
    open.reserve(static_cast<std::size_t>(max_depth_ > 0 ? max_depth_ : 0));
    for (;;) {
      // A value is expected here.
      p = space(p);
      if (p == end_) return false;
      switch (*p) {
        case '{':
        case '[': {
          if (static_cast<int>(open.size()) >= max_depth_) return false;
          Byte kind = *p++;
          open.push_back(static_cast<char>(kind));
          p = space(p);
          if (p < end_ && *p == (kind == '{' ? '}' : ']')) {
            ++p;
            open.pop_back();
            break;  // an empty container is a complete value
          }
          if (kind == '{' && !(p = member_name(p))) return false;
          continue;  // its first value
        }
        case '"': p = string(p); break;
        case 't': p = literal(p, "true"); break;
        case 'f': p = literal(p, "false"); break;
        case 'n': p = literal(p, "null"); break;
        default: p = number(p); break;
      }
      if (!p) return false;
      // A value is complete: close containers until one wants another value.
      for (;;) {
        p = space(p);
        if (open.empty()) return p == end_;
        if (p == end_) return false;
        char kind = open.back();
        Byte c = *p++;
        if (c == ',') {
          if (kind == '{' && !(p = member_name(p))) return false;
          break;
        }
        if (c != (kind == '{' ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }

 private:
  const Byte* space(const Byte* p) const {
    while (p < end_ && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
    return p;
  }

  // A member name and its colon; REQUIRES: inside an object, before a name.
  const Byte* member_name(const Byte* p) const {
    p = space(p);
    if (p == end_ || *p != '"' || !(p = string(p))) return nullptr;
    p = space(p);
    if (p == end_ || *p != ':') return nullptr;
    return p + 1;
  }

  const Byte* literal(const Byte* p, std::string_view word) const {
    if (static_cast<std::size_t>(end_ - p) < word.size()) return nullptr;
    if (std::string_view(reinterpret_cast<const char*>(p), word.size()) != word) return nullptr;
    return p + word.size();
  }

  // Four hex digits; REQUIRES: p + 4 <= end_.
  static std::optional<char32_t> hex4(const Byte* p) {
    char32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      Byte c = p[i];
      value <<= 4;
      if (c >= '0' && c <= '9') value |= c - '0';
      else if (c >= 'a' && c <= 'f') value |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') value |= c - 'A' + 10;
      else return std::nullopt;
    }
    return value;
  }

  // After a backslash.
  const Byte* escape(const Byte* p) const {
    if (p == end_) return nullptr;
    switch (*p++) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        return p;
      case 'u': {
        if (end_ - p < 4) return nullptr;
        auto unit = hex4(p);
        p += 4;
        if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return nullptr;  // low half alone
        if (*unit < 0xD800 || *unit > 0xDBFF) return p;
        if (end_ - p < 6 || p[0] != '\\' || p[1] != 'u') return nullptr;
        auto low = hex4(p + 2);
        if (!low || *low < 0xDC00 || *low > 0xDFFF) return nullptr;
        return p + 6;
      }
      default:
        return nullptr;
    }
  }

  // Skips bytes a string may hold as they are, sixteen at a time where it can: long
  // strings (embedded text, encoded data) are most of the bytes in large values.
  const Byte* plain_string_bytes(const Byte* p) const {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space_char = _mm_set1_epi8(0x20);
    while (end_ - p >= 16) {
      __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // Signed compare: bytes 0x80-0xFF are negative, so "< 0x20" also stops at them.
      __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                                     _mm_cmpgt_epi8(space_char, chunk));
      int mask = _mm_movemask_epi8(special);
      if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
      p += 16;
    }
#endif
    while (p < end_ && kPlainStringByte[*p]) ++p;
    return p;
  }

  // REQUIRES: *p == '"'.
  const Byte* string(const Byte* p) const {
    ++p;
    for (;;) {
      p = plain_string_bytes(p);
      if (p == end_) return nullptr;
      Byte c = *p;
      if (c == '"') return p + 1;
      if (c == '\\') {
        if (!(p = escape(p + 1))) return nullptr;
        continue;
      }
      if (c < 0x20) return nullptr;
      std::size_t n = utf8_sequence(p, end_);
      if (n == 0) return nullptr;
      p += n;
    }
  }

  const Byte* digits(const Byte* p) const {
    while (p < end_ && *p >= '0' && *p <= '9') ++p;
    return p;
  }

  const Byte* number(const Byte* p) const {
    const Byte* start = p;
    if (p < end_ && *p == '-') ++p;
    if (p == end_) return nullptr;
    if (*p == '0') {
      ++p;
    } else if (*p >= '1' && *p <= '9') {
      p = digits(p);
    } else {
      return nullptr;
    }
    bool exponent = false;
    if (p < end_ && *p == '.') {
      const Byte* fraction = p + 1;
      p = digits(fraction);
      if (p == fraction) return nullptr;
    }
    if (p < end_ && (*p == 'e' || *p == 'E')) {
      exponent = true;
      ++p;
      if (p < end_ && (*p == '+' || *p == '-')) ++p;
      const Byte* power = p;
      p = digits(power);
      if (p == power) return nullptr;
    }
    // A number too large for a double is refused, as a strict parser refuses it; only
    // numbers with an exponent or hundreds of digits can get there.
    if (exponent || p - start > 300) {
      std::string token(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
      // The "C" locale: the UI may have switched the process to one with a decimal comma.
#if defined(_WIN32)
      static const _locale_t c_locale = _create_locale(LC_ALL, "C");
      if (std::isinf(_strtod_l(token.c_str(), nullptr, c_locale))) return nullptr;
#else
      static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
      if (std::isinf(strtod_l(token.c_str(), nullptr, c_locale))) return nullptr;
#endif
    }
    return p;
  }

  const Byte* const end_;
  const int max_depth_;
};

}  // namespace

bool reference_is_single_json_value(std::string_view text, int max_depth) {
  auto begin = reinterpret_cast<const Byte*>(text.data());
  return JsonValidator(begin + text.size(), max_depth).run(begin);
}

}  // namespace lumora::cache::testing
