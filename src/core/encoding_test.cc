#include "core/encoding.h"

#include <gtest/gtest.h>

namespace lumora {
namespace {

std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// RFC 4648 section 10.
const std::pair<std::string_view, std::string_view> kRfcVectors[] = {
    {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},       {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST(Base64Test, RfcVectorsRoundTrip) {
  for (auto [plain, encoded] : kRfcVectors) {
    EXPECT_EQ(encode_base64(as_bytes(plain)), encoded);
    auto decoded = decode_base64(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded;
    EXPECT_EQ(text_of(*decoded), plain);
  }
}

TEST(Base64Test, RefusesNonCanonicalStandardText) {
  const std::string_view refused[] = {
      "Zg",         // padding missing
      "Zg=",        // padding short
      "Zm9v\n",     // line break
      "Zm9\nv",     // line break inside
      "Zh==",       // trailing bits set
      "Zm9=",       // trailing bits set
      "-_-_",       // URL-safe alphabet
      "Zm+_",       // mixed alphabets
      "Zg==Zg==",   // padding in the middle
      "=Zg=",       // padding first
      "Z===",       // three padding characters
      "Zm 9v",      // space
      "====",
  };
  for (auto text : refused) EXPECT_FALSE(decode_base64(text).has_value()) << text;
}

// The size read from the length is exactly what decoding gives, for every length of input
// and both paddings; a length that cannot be padded Base64 has no size.
TEST(Base64Test, DecodedSizeComesFromTheLengthAlone) {
  for (std::size_t n = 0; n < 40; ++n) {
    const std::string text = encode_base64(Bytes(n, 0xA5));
    EXPECT_EQ(decoded_base64_size(text), std::optional<std::size_t>(n)) << text;
    EXPECT_EQ(decode_base64(text)->size(), n);
  }
  for (std::string_view text : {"Zg", "Zg=", "Zm9v\n", "Z", "Zm9vY"})
    EXPECT_EQ(decoded_base64_size(text), std::nullopt) << text;
  // Only the length is read: a text whose digits are wrong still has the size it claims.
  EXPECT_EQ(decoded_base64_size("!!!!!!!!"), std::optional<std::size_t>(6));
}

TEST(Base64Test, UrlSafeHasNoPaddingAndItsOwnAlphabet) {
  const std::uint8_t bytes[] = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(encode_base64url(bytes), "-_-_");
  EXPECT_EQ(encode_base64(bytes), "+/+/");
  EXPECT_EQ(encode_base64url(as_bytes("f")), "Zg");
  EXPECT_EQ(text_of(decode_base64url("Zm9vYg").value()), "foob");
  EXPECT_FALSE(decode_base64url("Zg==").has_value());
  EXPECT_FALSE(decode_base64url("+/+/").has_value());
  EXPECT_FALSE(decode_base64url("Zh").has_value());
  EXPECT_FALSE(decode_base64url("Z").has_value());
}

TEST(Base64Test, AllByteValuesRoundTrip) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    std::span<const std::uint8_t> part(all.data(), n);
    EXPECT_EQ(decode_base64(encode_base64(part)).value(), Bytes(part.begin(), part.end()));
    EXPECT_EQ(decode_base64url(encode_base64url(part)).value(), Bytes(part.begin(), part.end()));
  }
}

TEST(HexTest, LowercaseHighNibbleFirst) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa5ff");
  EXPECT_EQ(from_hex("000fa5ff").value(), Bytes(std::begin(bytes), std::end(bytes)));
  EXPECT_FALSE(from_hex("0F").has_value());
  EXPECT_FALSE(from_hex("abc").has_value());
  EXPECT_FALSE(from_hex("zz").has_value());
  EXPECT_TRUE(is_lower_hex("0123456789abcdef", 16));
  EXPECT_FALSE(is_lower_hex("0123456789ABCDEF", 16));
  EXPECT_FALSE(is_lower_hex("0123", 16));
}

}  // namespace
}  // namespace lumora
