// The cache's strict JSON check: one value, a depth limit, nothing after it but white
// space, decided without building a document.

#include <locale.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "cache/text.h"

namespace lumora::cache {
namespace {

using Byte = unsigned char;

// Every scanner takes the position to read from and returns the position after what it
// read, or nullptr where the text stops being JSON. Positions travel as values rather
// than living in a member, so the compiler keeps them in registers.
// REQUIRES: the text is well-formed UTF-8 (checked beforehand, in bulk), so string
// contents need no decoding: only quotes, backslashes and control characters matter.
class JsonValidator {
 public:
  JsonValidator(const Byte* begin, const Byte* end, int max_depth) : end_(end), max_depth_(max_depth) {
    refill(begin);
  }

  bool run(const Byte* p) {
    // Containers open at each level: '[' or '{'. The limit bounds the stack.
    std::unique_ptr<Byte[]> stack(new Byte[static_cast<std::size_t>(max_depth_ > 0 ? max_depth_ : 0) + 1]);
    Byte* open = stack.get();
    int depth = 0;
    for (;;) {
      // A value is expected here.
      p = space(p);
      if (p == end_) return false;
      switch (*p) {
        case '{':
        case '[': {
          if (depth >= max_depth_) return false;
          Byte kind = *p++;
          p = space(p);
          if (p < end_ && *p == (kind == '{' ? '}' : ']')) {
            ++p;
            break;  // an empty container is a complete value
          }
          open[depth++] = kind;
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
        if (depth == 0) return p == end_;
        if (p == end_) return false;
        Byte kind = open[depth - 1];
        Byte c = *p++;
        if (c == ',') {
          if (kind == '{' && !(p = member_name(p))) return false;
          break;
        }
        if (c != (kind == '{' ? '}' : ']')) return false;
        --depth;
      }
    }
  }

 private:
  const Byte* space(const Byte* p) const {
    if (p == end_ || *p > ' ') return p;
    while (p < end_ && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
    return p;
  }

  // A member name and its colon; REQUIRES: inside an object, before a name.
  const Byte* member_name(const Byte* p) {
    p = space(p);
    if (p == end_ || *p != '"' || !(p = string(p))) return nullptr;
    if (p < end_ && *p == ':') return p + 1;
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
  const Byte* escape(const Byte* p) {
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

  // Where strings and runs of digits end is read from bit masks of a window of 64 bytes,
  // filled once per window rather than once per token: the position of the next token,
  // which everything after it waits for, then costs a shift and a bit scan instead of a
  // vector load and compare per string. Positions only move forward, so a window is
  // refilled only when a position passes its end. A window reaching past the text is
  // padded with quotes, which stop both scans; the scans then answer end_.
  void refill(const Byte* at) {
    base_ = at;
    const Byte* p = at;
    Byte last[64];
    if (end_ - at < 64) {
      std::memset(last, '"', sizeof last);
      if (end_ != at) std::memcpy(last, at, static_cast<std::size_t>(end_ - at));
      p = last;
    }
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i last_control = _mm_set1_epi8(0x1F);
    std::uint64_t special = 0, other = 0;  // other: not a digit
    for (int i = 0; i < 4; ++i) {
      __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      // Unsigned: max(c, 0x1F) == 0x1F exactly for control characters.
      __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(c, last_control), last_control);
      __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(c, quote), _mm_cmpeq_epi8(c, backslash)), control);
      // Signed: bytes from 0x80 up compare below '0'.
      __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(c, _mm_set1_epi8('9' + 1)));
      special |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(stop))) << (16 * i);
      other |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(digit)) ^ 0xFFFFu) << (16 * i);
    }
    special_ = special;
    not_digit_ = other;
#else
    special_ = not_digit_ = 0;
    for (int i = 0; i < 64; ++i) {
      Byte c = p[i];
      if (c == '"' || c == '\\' || c < 0x20) special_ |= std::uint64_t{1} << i;
      if (c < '0' || c > '9') not_digit_ |= std::uint64_t{1} << i;
    }
#endif
  }

  // The first position at or after p whose bit is set in the window's `mask`, or end_:
  // from end_ on, every bit of the padding is set. No clamp to end_, which would add two
  // instructions to the chain every token waits on.
  // REQUIRES: p <= end_.
  template <std::uint64_t JsonValidator::*mask>
  const Byte* next(const Byte* p) {
    // Unsigned, so that a position before the window, which the scanner never asks for,
    // would refill rather than shift by a negative count.
    if (static_cast<std::size_t>(p - base_) >= 64) refill(p);
    std::uint64_t bits = (this->*mask) >> (p - base_);
    if (bits != 0) return p + __builtin_ctzll(bits);
    for (;;) {
      refill(base_ + 64);
      if ((this->*mask) != 0) return base_ + __builtin_ctzll(this->*mask);
    }
  }

  // Skips bytes a string may hold as they are: everything but the quote, the backslash
  // and control characters.
  const Byte* plain_string_bytes(const Byte* p) { return next<&JsonValidator::special_>(p); }

  // REQUIRES: *p == '"'.
  const Byte* string(const Byte* p) {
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
      return nullptr;  // a control character
    }
  }

  const Byte* digits(const Byte* p) { return next<&JsonValidator::not_digit_>(p); }

  const Byte* number(const Byte* p) {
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
  const Byte* base_ = nullptr;  // the window: 64 bytes from here
  std::uint64_t special_ = 0;   // quotes, backslashes, control characters
  std::uint64_t not_digit_ = 0;
};

}  // namespace

bool is_json_syntax_of_utf8_text(std::string_view text, int max_depth) {
  auto begin = reinterpret_cast<const Byte*>(text.data());
  return JsonValidator(begin, begin + text.size(), max_depth).run(begin);
}

bool is_single_json_value(std::string_view text, int max_depth) {
  return is_well_formed_utf8(text) && is_json_syntax_of_utf8_text(text, max_depth);
}

}  // namespace lumora::cache
