#pragma once
// Percent-encoding, percent-decoding and UTF-8 repair shared by the URL parser and
// form-urlencoded. Everything works on bytes: input is first made valid UTF-8, after which a
// non-ASCII byte always belongs to a code point above U+007E and is encoded in every set.

#include <cstdint>
#include <string>
#include <string_view>

namespace lumora::url_internal {

// The encode sets of the URL Standard, each a superset of the one before it except where noted.
enum class EncodeSet {
  C0Control,     // C0 controls and everything above U+007E
  Fragment,      // C0Control + space " < > `
  Query,         // C0Control + space " # < >
  SpecialQuery,  // Query + '
  Path,          // Query + ? ^ ` { }
  Userinfo,      // Path + / : ; = @ [ \ ] |
  Component,     // Userinfo + $ % & + ,
  FormUrlencoded,  // Component + ! ' ( ) ~
};

bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends byte, as %XX (uppercase hex) when it belongs to set.
void append_percent_encoded(std::string& out, unsigned char byte, EncodeSet set);

// Encodes every byte of text; space_as_plus writes U+0020 as "+" (form-urlencoded only).
std::string percent_encode(std::string_view text, EncodeSet set, bool space_as_plus = false);

// "%XX" with two hex digits becomes that byte; every other byte, a lone "%" included, stays.
std::string percent_decode(std::string_view text);

// The bytes with every ill-formed UTF-8 sequence replaced by U+FFFD, as a UTF-8 decoder that
// replaces errors would read them (maximal subparts, so the output length stays linear).
std::string to_valid_utf8(std::string_view bytes);

bool is_ascii_hex_digit(char c);
bool is_ascii_digit(char c);
bool is_ascii_alpha(char c);
char ascii_lower(char c);

}  // namespace lumora::url_internal
