#include "cache/text.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace lumora::cache {
namespace {

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonCheck, AgreesWithTheStrictDocumentParser) {
  // The fast check must accept exactly what the strict parser accepts.
  std::vector<std::string> texts = {
      "{}", "  [1,2] ", "\"\"", "0", "-0", "-0.5e+10", "1E5", "true", "false", "null",
      "{\"a\":[1,{\"b\":null}],\"c\":\"\\u00e9\\ud83d\\ude00\\n\\\"\"}", "[\"caf\xc3\xa9\"]",
      "\t\r\n[]\n", "[1.7976931348623157e308]", "[1e-400]",
      // refused
      "", " ", "{", "}", "[1,]", "[,1]", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{a:1}", "1 2", "[] []",
      "01", "1.", ".5", "-", "+1", "1e", "1e+", "0x10", "NaN", "Infinity", "tru", "nulll", "[1e400]",
      "-1e999", "\"\\x\"", "\"\\u12\"", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"",
      "\"a\tb\"", std::string("\"a\0b\"", 5), "\"\xc3\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"", "'single'", "[1]x", "{\"a\":1}}", "[[]",
      nested(127), nested(128), "[" + nested(126) + "," + nested(126) + "]",
  };
  for (const std::string& text : texts) {
    bool reference = parse_json(text).has_value();
    EXPECT_EQ(is_single_json_value(text), reference) << "text: " << text.substr(0, 80);
  }
  // One deliberate difference: a byte-order mark is not part of a JSON text, and the page
  // that reads the value back with JSON.parse would choke on it.
  EXPECT_FALSE(is_single_json_value("\xef\xbb\xbf{}"));
}

TEST(JsonCheck, LongStringsAreCheckedAtEveryPosition) {
  // Whatever falls where in a long string (the check reads strings in blocks), the answer
  // matches the strict parser's.
  for (std::string_view inner : {"\\n", "\\u00e9", "\xc3\xa9", "\xe2\x82\xac", "\x01", "\x1f", "\x7f",
                                 "\xff", "\xc3", "\\q", "\""}) {
    for (std::size_t at = 0; at < 40; ++at) {
      std::string text = "[\"" + std::string(at, 'a') + std::string(inner) + std::string(40 - at, 'b') + "\"]";
      EXPECT_EQ(is_single_json_value(text), parse_json(text).has_value()) << "at " << at << ": " << text;
    }
  }
}

TEST(JsonCheck, DepthLimitIsInclusive) {
  EXPECT_TRUE(is_single_json_value(nested(127)));
  EXPECT_FALSE(is_single_json_value(nested(128)));
  EXPECT_TRUE(is_single_json_value(std::string(126, '[') + "{\"a\":1}" + std::string(126, ']')));
  EXPECT_FALSE(is_single_json_value(std::string(127, '[') + "{\"a\":1}" + std::string(127, ']')));
}

TEST(Blank, UnicodeWhiteSpaceOnlyIsBlank) {
  for (std::string_view text : {"", " ", "\t\n\v\f\r", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80",
                                "\xe2\x80\x80\xe2\x80\x8a", "\xe2\x80\xa8\xe2\x80\xa9", "\xe2\x80\xaf",
                                "\xe2\x81\x9f", "\xe3\x80\x80"})
    EXPECT_TRUE(is_blank(text)) << text;
  // Zero-width space and BOM are not White_Space; invalid bytes are content.
  for (std::string_view text : {"a", " a ", "\xe2\x80\x8b", "\xef\xbb\xbf", "\xff", " \xc2"})
    EXPECT_FALSE(is_blank(text)) << text;
}

TEST(DeniedKeys, MatchAnywhereIgnoringAsciiCase) {
  for (std::string_view key : {"", "   ", "\xe3\x80\x80", "user/Payment-info", "x-SESSION-TOKEN",
                               "/media?api=drm_license&id=1", "DRM:Decrypted:42", "payment"})
    EXPECT_TRUE(is_denied_key(key)) << key;
  // Only A-Z fold: "SESS\u0130ON-TOKEN" (capital I with dot) is not "session-token".
  for (std::string_view key : {"paymen", "session_token", "drm:encrypted", "api=drm", " k ",
                               "SESS\xc4\xb0ON-TOKEN"})
    EXPECT_FALSE(is_denied_key(key)) << key;
}

TEST(Utf8, RefusesMalformedSequences) {
  for (std::string_view text : {"", "abc", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf"})
    EXPECT_TRUE(is_valid_utf8(text));
  for (std::string_view text : {"\x80", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                                "\xf5\x80\x80\x80", "\xff"})
    EXPECT_FALSE(is_valid_utf8(text));
}

TEST(Sha256, HexOfKnownInputs) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace lumora::cache
