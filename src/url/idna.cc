#include "url/idna.h"

#include <idn2.h>
#include <unictype.h>
#include <uninorm.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

#include "url/punycode.h"

// libidn2 holds the UTS #46 mapping table but wraps it in IDNA2008 checks the URL Standard
// does not make (hyphen rules, IDNA2008 DISALLOWED/CONTEXTO, DNS lengths). Its transitional
// mode skips those checks, so the mapping is taken from it with the four deviation characters
// (and the hyphen-minus, which would trip its hyphen rules) hidden behind placeholder code
// points; validity, joiners and bidi are then checked here against libunistring's properties.

namespace lumora::url_internal {
namespace {

using Label = std::u32string;

// What the placeholders stand for, in placeholder order.
constexpr std::array<char32_t, 5> kHidden = {U'-', U'\u00DF', U'\u03C2', U'\u200C', U'\u200D'};

// Yi syllables: valid in UTS #46, mapped to themselves, starters that never compose, and no
// other code point maps to them. A set is used only when the input does not contain it.
constexpr std::array<char32_t, 3> kPlaceholderBases = {0xA000, 0xA010, 0xA020};

int hidden_index(char32_t c) {
  switch (c) {
    case U'-':
    case 0xFE63:  // small hyphen-minus, maps to '-'
    case 0xFF0D:  // fullwidth hyphen-minus, maps to '-'
      return 0;
    case 0x00DF:
    case 0x1E9E:  // capital sharp s maps to U+00DF since Unicode 15.1; older tables say "ss"
      return 1;
    case 0x03C2:
      return 2;
    case 0x200C:
      return 3;
    case 0x200D:
      return 4;
    default:
      return -1;
  }
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// REQUIRES: valid UTF-8.
Label decode_utf8(std::string_view text) {
  Label out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k <= extra; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(c);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

bool is_ascii(std::u32string_view s) {
  for (char32_t c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Entries of the IDNA mapping table that Unicode 15.1 changed from "disallowed" and that the
// installed libidn2 (an older table) still refuses: the replacement to map to, or 0 for a code
// point that is now ignored.
char32_t newer_table_mapping(char32_t c, bool& changed) {
  changed = true;
  switch (c) {
    case 0x04C0: return 0x04CF;   // CYRILLIC LETTER PALOCHKA -> small palochka
    case 0x2183: return 0x2184;   // ROMAN NUMERAL REVERSED ONE HUNDRED -> small form
    case 0x2F868: return 0x36FC;  // CJK COMPATIBILITY IDEOGRAPH-2F868
    case 0x180E: return 0;        // MONGOLIAN VOWEL SEPARATOR
    default: break;
  }
  if (c >= 0x206A && c <= 0x206F) return 0;  // deprecated format characters
  changed = false;
  return c;
}

struct IdnFree {
  void operator()(char* p) const { idn2_free(p); }
};

// Maps one chunk through libidn2 and returns its mapped, NFC form (placeholders still in).
std::optional<Label> map_chunk(std::u32string_view chunk) {
  std::string utf8;
  for (char32_t c : chunk) append_utf8(utf8, c);
  char* raw = nullptr;
  const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(utf8.c_str()),
                                reinterpret_cast<uint8_t**>(&raw),
                                IDN2_TRANSITIONAL | IDN2_NO_ALABEL_ROUNDTRIP);
  std::unique_ptr<char, IdnFree> owned(raw);
  if (rc != IDN2_OK || raw == nullptr) return std::nullopt;
  const std::string_view ascii(raw);
  Label out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = ascii.find('.', start);
    const std::string_view label = ascii.substr(start, dot == std::string_view::npos ? ascii.npos : dot - start);
    if (label.size() >= 4 && label.substr(0, 4) == "xn--") {
      auto decoded = punycode_decode(label.substr(4));
      if (!decoded) return std::nullopt;
      out += *decoded;
    } else {
      for (char c : label) out.push_back(static_cast<char32_t>(c));
    }
    if (dot == std::string_view::npos) break;
    out.push_back(U'.');
    start = dot + 1;
  }
  return out;
}

// libidn2 writes each mapped chunk as a DNS label (at most 63 octets of Punycode), which a
// long run of non-ASCII letters would exceed; such runs are cut into pieces of about this
// many code points.
constexpr std::size_t kChunkTarget = 8;

// A cut before c leaves NFC and the mapping unchanged: c is a starter that never takes part
// in a composition as its second half, and maps to a starter (a letter without any
// decomposition, or a precomposed Hangul syllable).
bool is_safe_cut_before(char32_t c) {
  if (c >= 0xAC00 && c <= 0xD7A3) return true;
  const bool jamo = (c >= 0x1100 && c <= 0x11FF) || (c >= 0xA960 && c <= 0xA97F) || (c >= 0xD7B0 && c <= 0xD7FF);
  if (jamo || uc_combining_class(c) != 0 || !uc_is_general_category(c, UC_CATEGORY_L)) return false;
  int tag = 0;
  ucs4_t decomposition[UC_DECOMPOSITION_MAX_LENGTH];
  return uc_decomposition(c, &tag, decomposition) < 0;
}

// UTS #46 mapping and NFC of a whole domain. ASCII maps to itself (lowercased) and is never
// the second half of a canonical composition, so the text can be cut before every ASCII code
// point and each piece mapped alone; a piece keeps its leading ASCII code point because
// combining marks after it may compose with it.
std::optional<Label> map_domain(std::u32string_view input) {
  char32_t base = 0;
  for (char32_t candidate : kPlaceholderBases) {
    bool clash = false;
    for (char32_t c : input) clash = clash || (c >= candidate && c < candidate + kHidden.size());
    if (!clash) {
      base = candidate;
      break;
    }
  }
  if (base == 0) return std::nullopt;

  Label out;
  const std::size_t n = input.size();
  for (std::size_t i = 0; i < n;) {
    if (input[i] < 0x80 && (i + 1 == n || input[i + 1] < 0x80)) {
      const char32_t c = input[i++];
      out.push_back(c >= U'A' && c <= U'Z' ? c + 32 : c);
      continue;
    }
    Label chunk;
    if (input[i] < 0x80) chunk.push_back(input[i++]);
    while (i < n && input[i] >= 0x80) {
      if (chunk.size() >= kChunkTarget && is_safe_cut_before(input[i])) break;
      chunk.push_back(input[i++]);
    }
    Label prepared;
    for (char32_t c : chunk) {
      bool changed = false;
      const char32_t newer = newer_table_mapping(c, changed);
      if (changed && newer == 0) continue;
      const int hidden = hidden_index(newer);
      prepared.push_back(hidden >= 0 ? base + static_cast<char32_t>(hidden) : newer);
    }
    chunk = std::move(prepared);
    auto mapped = map_chunk(chunk);
    if (!mapped) return std::nullopt;
    out += *mapped;
  }
  for (char32_t& c : out) {
    if (c >= base && c < base + kHidden.size()) c = kHidden[c - base];
  }
  return out;
}

bool is_nfc(std::u32string_view label) {
  std::size_t length = 0;
  uint32_t* normalized = u32_normalize(UNINORM_NFC, reinterpret_cast<const uint32_t*>(label.data()),
                                       label.size(), nullptr, &length);
  if (normalized == nullptr) return false;
  const bool same = length == label.size() &&
                    std::equal(label.begin(), label.end(), normalized,
                               [](char32_t a, uint32_t b) { return static_cast<uint32_t>(a) == b; });
  std::free(normalized);
  return same;
}

bool joiners_allowed(std::u32string_view label) {
  for (std::size_t i = 0; i < label.size(); ++i) {
    const char32_t c = label[i];
    if (c != 0x200C && c != 0x200D) continue;
    if (i > 0 && uc_combining_class(label[i - 1]) == UC_CCC_VR) continue;
    if (c == 0x200D) return false;
    // ZWNJ between a left- or dual-joining letter and a right- or dual-joining one, with
    // transparent letters skipped on both sides.
    bool left = false;
    for (std::size_t j = i; j-- > 0;) {
      const int type = uc_joining_type(label[j]);
      if (type == UC_JOINING_TYPE_T) continue;
      left = type == UC_JOINING_TYPE_L || type == UC_JOINING_TYPE_D;
      break;
    }
    bool right = false;
    for (std::size_t j = i + 1; j < label.size(); ++j) {
      const int type = uc_joining_type(label[j]);
      if (type == UC_JOINING_TYPE_T) continue;
      right = type == UC_JOINING_TYPE_R || type == UC_JOINING_TYPE_D;
      break;
    }
    if (!left || !right) return false;
  }
  return true;
}

// The validity criteria of UTS #46 section 4.1 that do not depend on the other labels.
// from_punycode: the label was decoded from "xn--" form, so its code points have not been
// through the mapping and must be shown to map to themselves.
bool label_is_valid(std::u32string_view label, bool from_punycode) {
  if (label.size() >= 4 && label.substr(0, 4) == U"xn--") return false;
  for (char32_t c : label) {
    if (c == U'.') return false;
  }
  if (!label.empty() && uc_is_general_category(label[0], UC_CATEGORY_M)) return false;
  if (from_punycode) {
    if (!is_nfc(label)) return false;
    auto mapped = map_domain(label);
    if (!mapped || *mapped != label) return false;
  }
  return joiners_allowed(label);
}

bool is_rtl_class(int bidi) { return bidi == UC_BIDI_R || bidi == UC_BIDI_AL || bidi == UC_BIDI_AN; }

// RFC 5893 section 2, rules 1 to 6.
bool satisfies_bidi_rule(std::u32string_view label) {
  if (label.empty()) return true;
  const int first = uc_bidi_class(label[0]);
  std::size_t end = label.size();
  while (end > 0 && uc_bidi_class(label[end - 1]) == UC_BIDI_NSM) --end;
  if (end == 0) return false;
  const int last = uc_bidi_class(label[end - 1]);
  if (first == UC_BIDI_R || first == UC_BIDI_AL) {
    bool has_en = false, has_an = false;
    for (char32_t c : label) {
      switch (uc_bidi_class(c)) {
        case UC_BIDI_EN: has_en = true; break;
        case UC_BIDI_AN: has_an = true; break;
        case UC_BIDI_R: case UC_BIDI_AL: case UC_BIDI_ES: case UC_BIDI_CS: case UC_BIDI_ET:
        case UC_BIDI_ON: case UC_BIDI_BN: case UC_BIDI_NSM: break;
        default: return false;
      }
    }
    if (has_en && has_an) return false;
    return last == UC_BIDI_R || last == UC_BIDI_AL || last == UC_BIDI_EN || last == UC_BIDI_AN;
  }
  if (first == UC_BIDI_L) {
    for (char32_t c : label) {
      switch (uc_bidi_class(c)) {
        case UC_BIDI_L: case UC_BIDI_EN: case UC_BIDI_ES: case UC_BIDI_CS: case UC_BIDI_ET:
        case UC_BIDI_ON: case UC_BIDI_BN: case UC_BIDI_NSM: break;
        default: return false;
      }
    }
    return last == UC_BIDI_L || last == UC_BIDI_EN;
  }
  return false;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(domain);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
  }

  const Label input = decode_utf8(domain);
  // libidn2 reads NUL-terminated text, and a C0 control never leaves a domain anyway.
  for (char32_t c : input) {
    if (c < 0x20) return std::nullopt;
  }
  auto mapped = map_domain(input);
  if (!mapped) return std::nullopt;

  std::vector<Label> unicode_labels;
  std::vector<std::string> ascii_labels;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = mapped->find(U'.', start);
    Label label = mapped->substr(start, dot == Label::npos ? Label::npos : dot - start);
    std::string ascii_label;
    if (label.size() >= 4 && label.substr(0, 4) == U"xn--") {
      if (!is_ascii(label)) return std::nullopt;
      for (char32_t c : label) ascii_label.push_back(static_cast<char>(c));
      auto decoded = punycode_decode(std::string_view(ascii_label).substr(4));
      if (!decoded || decoded->empty() || is_ascii(*decoded)) return std::nullopt;
      if (!label_is_valid(*decoded, true)) return std::nullopt;
      label = std::move(*decoded);
    } else {
      if (!label_is_valid(label, false)) return std::nullopt;
      if (is_ascii(label)) {
        for (char32_t c : label) ascii_label.push_back(static_cast<char>(c));
      } else {
        auto encoded = punycode_encode(label);
        if (!encoded) return std::nullopt;
        ascii_label = "xn--" + *encoded;
      }
    }
    unicode_labels.push_back(std::move(label));
    ascii_labels.push_back(std::move(ascii_label));
    if (dot == Label::npos) break;
    start = dot + 1;
  }

  bool bidi_domain = false;
  for (const Label& label : unicode_labels) {
    for (char32_t c : label) bidi_domain = bidi_domain || is_rtl_class(uc_bidi_class(c));
  }
  if (bidi_domain) {
    for (const Label& label : unicode_labels) {
      if (!satisfies_bidi_rule(label)) return std::nullopt;
    }
  }

  std::string out;
  for (std::size_t i = 0; i < ascii_labels.size(); ++i) {
    if (i > 0) out.push_back('.');
    out += ascii_labels[i];
  }
  return out;
}

}  // namespace lumora::url_internal
