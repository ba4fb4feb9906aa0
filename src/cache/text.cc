#include "cache/text.h"

#include <locale.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <openssl/evp.h>
#include <stdlib.h>

#include <array>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "core/check.h"
#include "core/encoding.h"

namespace lumora::cache {
namespace {

using Byte = unsigned char;

// Length of the well-formed UTF-8 sequence at p (1 to 4), or 0 when it is malformed.
// REQUIRES: p < end.
std::size_t utf8_sequence(const Byte* p, const Byte* end, char32_t* code_point = nullptr) {
  Byte c = p[0];
  if (c < 0x80) {
    if (code_point) *code_point = c;
    return 1;
  }
  auto cont = [&](std::size_t i) { return p + i < end && (p[i] & 0xC0) == 0x80; };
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

// Bytes that may appear in a JSON string as they are, without a closer look.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> table{};
  for (int b = 0x20; b < 0x80; ++b) table[b] = true;
  table['"'] = false;
  table['\\'] = false;
  return table;
}();

class JsonValidator {
 public:
  JsonValidator(std::string_view text, int max_depth)
      : p_(reinterpret_cast<const Byte*>(text.data())), end_(p_ + text.size()), max_depth_(max_depth) {}

  bool run() {
    // Containers open at each level: '[' or '{'. The limit bounds the stack.
    std::string open;
    open.reserve(static_cast<std::size_t>(max_depth_ > 0 ? max_depth_ : 0));
    for (;;) {
      // A value is expected here.
      skip_space();
      if (p_ == end_) return false;
      switch (*p_) {
        case '{':
        case '[': {
          if (static_cast<int>(open.size()) >= max_depth_) return false;
          Byte kind = *p_++;
          open.push_back(static_cast<char>(kind));
          skip_space();
          if (p_ < end_ && *p_ == (kind == '{' ? '}' : ']')) {
            ++p_;
            open.pop_back();
            break;  // an empty container is a complete value
          }
          if (kind == '{' && !member_name()) return false;
          continue;  // its first value
        }
        case '"':
          if (!string()) return false;
          break;
        case 't':
          if (!literal("true")) return false;
          break;
        case 'f':
          if (!literal("false")) return false;
          break;
        case 'n':
          if (!literal("null")) return false;
          break;
        default:
          if (!number()) return false;
          break;
      }
      // A value is complete: close containers until one wants another value.
      for (;;) {
        skip_space();
        if (open.empty()) return p_ == end_;
        if (p_ == end_) return false;
        char kind = open.back();
        Byte c = *p_++;
        if (c == ',') {
          if (kind == '{' && !member_name()) return false;
          break;
        }
        if (c != (kind == '{' ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }

 private:
  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // A member name and its colon; REQUIRES: inside an object, before a name.
  bool member_name() {
    skip_space();
    if (p_ == end_ || *p_ != '"' || !string()) return false;
    skip_space();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size()) return false;
    if (std::string_view(reinterpret_cast<const char*>(p_), word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  std::optional<char32_t> hex4() {
    if (end_ - p_ < 4) return std::nullopt;
    char32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      Byte c = *p_++;
      value <<= 4;
      if (c >= '0' && c <= '9') value |= c - '0';
      else if (c >= 'a' && c <= 'f') value |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') value |= c - 'A' + 10;
      else return std::nullopt;
    }
    return value;
  }

  bool escape() {
    if (p_ == end_) return false;
    switch (*p_++) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        return true;
      case 'u': {
        auto unit = hex4();
        if (!unit) return false;
        if (*unit >= 0xDC00 && *unit <= 0xDFFF) return false;  // low half without a high half
        if (*unit < 0xD800 || *unit > 0xDBFF) return true;
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
        p_ += 2;
        auto low = hex4();
        return low && *low >= 0xDC00 && *low <= 0xDFFF;
      }
      default:
        return false;
    }
  }

  // Skips plain string bytes sixteen at a time: long strings (embedded text, encoded
  // data) are most of the bytes in large values.
  void skip_plain_string_bytes() {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i below_space = _mm_set1_epi8(0x1F);
    while (end_ - p_ >= 16) {
      __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      // Signed compare: bytes 0x80-0xFF are negative, so "<= 0x1F" also catches them.
      __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                                     _mm_cmpgt_epi8(_mm_add_epi8(below_space, _mm_set1_epi8(1)), chunk));
      int mask = _mm_movemask_epi8(special);
      if (mask != 0) {
        p_ += __builtin_ctz(static_cast<unsigned>(mask));
        return;
      }
      p_ += 16;
    }
#endif
    while (p_ < end_ && kPlainStringByte[*p_]) ++p_;
  }

  // REQUIRES: *p_ == '"'.
  bool string() {
    ++p_;
    for (;;) {
      skip_plain_string_bytes();
      if (p_ == end_) return false;
      Byte c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        ++p_;
        if (!escape()) return false;
        continue;
      }
      if (c < 0x20) return false;
      std::size_t n = utf8_sequence(p_, end_);
      if (n == 0) return false;
      p_ += n;
    }
  }

  bool digits() {
    const Byte* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }

  bool number() {
    const Byte* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      digits();
    } else {
      return false;
    }
    bool exponent = false;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      exponent = true;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    // A number too large for a double is refused, as a strict parser refuses it; only
    // numbers with an exponent or hundreds of digits can get there.
    if (exponent || p_ - start > 300) {
      std::string token(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
      // The "C" locale: the UI may have switched the process to one with a decimal comma.
      static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
      if (std::isinf(strtod_l(token.c_str(), nullptr, c_locale))) return false;
    }
    return true;
  }

  const Byte* p_;
  const Byte* end_;
  int max_depth_;
};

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
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view denied : {"drm:decrypted", "payment", "session-token", "api=drm_license"})
    if (lowered.find(denied) != std::string::npos) return true;
  return false;
}

bool is_single_json_value(std::string_view text, int max_depth) {
  return JsonValidator(text, max_depth).run();
}

std::string sha256_hex(std::string_view bytes) {
  // One fetched algorithm for the process and one context per thread: fetching or
  // allocating per call costs more than hashing a key.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::uint8_t digest[32];
  unsigned int size = 0;
  // SHA-256 cannot fail on valid input: a failure means the library itself is broken.
  LUMORA_CHECK(sha256 && context && EVP_DigestInit_ex2(context.get(), sha256, nullptr) == 1 &&
               EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) == 1 &&
               EVP_DigestFinal_ex(context.get(), digest, &size) == 1 && size == sizeof digest);
  return to_hex(digest);
}

}  // namespace lumora::cache
