#include "cache/text.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "cache/testing/json_reference.h"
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

// The fast check (bulk UTF-8 pass, strings skipped in blocks) against the byte-by-byte
// reference it replaced: the same answer on every input, valid or not.
class JsonCheckDifferential : public ::testing::Test {
 protected:
  static void expect_same(std::string_view text) {
    ASSERT_EQ(is_single_json_value(text), testing::reference_is_single_json_value(text))
        << "text (" << text.size() << " bytes): " << std::string(text.substr(0, 120));
  }

  // Valid documents of the shapes pages store.
  static std::vector<std::string> documents() {
    return {
        "{\"id\":12,\"name\":\"item 4\",\"score\":812.25,\"tags\":[\"a\",\"b\"],\"ok\":true,\"n\":null}",
        "[\"caf\xc3\xa9 \\n na\xc3\xafve \\u00e9\\ud83d\\ude00 \xe2\x82\xac \xf0\x9f\x98\x80 " + std::string(90, 'x') + "\"]",
        "[-0.5e+10,1E5,0,[],{},[[[{\"k\":[1,2,{\"\":\"\"}]}]]]]",
        " \t{\"a\" : \"" + std::string(200, 'y') + "\\\"\\/\\b\\f\\r\\t\" , \"b\":[true,false]}\n",
    };
  }

  // The bytes where JSON, UTF-8 and the block reader have edges: structure, escapes,
  // number parts, control and lead/continuation bytes.
  static std::string edge_bytes() {
    return std::string("[]{}\":,0-1.eEu\\ \t\x1f\x7f a", 21) +
           "\x80\xbf\xc2\xc3\xa9\xe0\xed\xa0\xef\xbb\xf0\x90\xf4\x8f\xff";
  }
};

TEST_F(JsonCheckDifferential, EveryShortTextOverBytesThatMatter) {
  // Every text of up to four symbols drawn from the bytes where JSON, UTF-8 and the block
  // reader have edges.
  const std::string alphabet = edge_bytes();
  std::string text;
  std::function<void(int)> grow = [&](int left) {
    expect_same(text);
    if (left == 0 || HasFatalFailure()) return;
    for (char c : alphabet) {
      text.push_back(c);
      grow(left - 1);
      text.pop_back();
    }
  };
  grow(4);
}

TEST_F(JsonCheckDifferential, MutatedDocuments) {
  // Valid documents of the shapes pages store, each damaged at random: bytes replaced,
  // inserted or removed, near block edges and far from them.
  const std::vector<std::string> seeds = documents();
  const std::string interesting = std::string("\"\\{}[],:0.eE-+u \x00\x1f\x7f\x80\xbf\xc3\xed\xef\xf4\xff", 26);
  std::mt19937 random(2718);
  for (const std::string& seed : seeds) {
    expect_same(seed);
    for (int round = 0; round < 4000 && !HasFatalFailure(); ++round) {
      std::string text = seed;
      for (int edits = 1 + static_cast<int>(random() % 3); edits > 0; --edits) {
        std::size_t at = random() % (text.size() + 1);
        char c = random() % 2 ? interesting[random() % interesting.size()] : static_cast<char>(random());
        switch (random() % 3) {
          case 0: if (at < text.size()) text[at] = c; break;
          case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
          default: if (at < text.size()) text.erase(at, 1); break;
        }
      }
      expect_same(text);
    }
  }
}

TEST_F(JsonCheckDifferential, TokensAcrossBlockEdgesAndTheEnd) {
  // The check reads 64 bytes at a time from where it stands and pads past the end of the
  // text, so every token is moved across those edges: short texts start just before an
  // edge, with and without text after them, and whole documents start at every offset
  // and end at every length.
  const std::string alphabet = edge_bytes();
  std::string text;
  std::function<void(int)> grow = [&](int left) {
    for (std::size_t lead : {61, 62, 63, 64})
      for (std::size_t tail : {0, 1, 70}) expect_same(std::string(lead, ' ') + text + std::string(tail, ' '));
    if (left == 0 || HasFatalFailure()) return;
    for (char c : alphabet) {
      text.push_back(c);
      grow(left - 1);
      text.pop_back();
    }
  };
  grow(3);
  for (const std::string& document : documents()) {
    for (std::size_t lead = 0; lead <= 130 && !HasFatalFailure(); ++lead) expect_same(std::string(lead, '\n') + document);
    for (std::size_t size = 0; size <= document.size() && !HasFatalFailure(); ++size) expect_same(document.substr(0, size));
  }
}

TEST_F(JsonCheckDifferential, DepthAndLargeNumbersAtTheLimits) {
  for (int depth : {126, 127, 128}) {
    expect_same(std::string(depth, '[') + std::string(depth, ']'));
    expect_same(std::string(depth, '[') + "\"\xc3\xa9\"" + std::string(depth, ']'));
    expect_same(std::string(depth, '[') + "\"\xc3\"" + std::string(depth, ']'));
  }
  for (std::string number : {std::string(309, '9'), "1" + std::string(400, '0'), "0." + std::string(400, '1'),
                             std::string("1e308"), std::string("1e309"), std::string("-1e-999")})
    expect_same("[" + number + "]");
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
