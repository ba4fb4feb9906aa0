/*
 * Exercises asset serving against the table really built into the program, and against small
 * hand-made inputs where a fault or an odd policy is needed. The tests on built-in files depend on
 * the packed names, so the script and style paths must change here when the packed files are
 * renamed. Page tests check that body and policy carry the same nonce, while the others check
 * media types, the plain policy, the script's configured origin and the logo's header.
 */
#include "host/assets.h"

#include <gtest/gtest.h>

#include <regex>

#include "config/config.h"

namespace lumora::host {
namespace {

TEST(AssetsTest, BootPageFilesAreServedWithTheirMediaTypes) {
  struct Case {
    std::string_view path, media_type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/", "text/html; charset=utf-8"},
      {"/assets/index-C_S75hGF.js", "text/javascript; charset=utf-8"},
      {"/assets/index-CcU1wIrK.css", "text/css; charset=utf-8"},
      {"/logo.png", "image/png"},
  };
  for (const auto& c : cases) {
    auto served = serve_asset(web_assets(), c.path);
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->media_type, c.media_type) << c.path;
    EXPECT_FALSE(served->body.empty()) << c.path;
  }
  // Lookup compares paths byte for byte, so a different case or a dot segment finds nothing even
  // though /index.html exists.
  EXPECT_FALSE(serve_asset(web_assets(), "/missing.js"));
  EXPECT_FALSE(serve_asset(web_assets(), "/INDEX.html"));
  EXPECT_FALSE(serve_asset(web_assets(), "/assets/../index.html"));
}

TEST(AssetsTest, EveryLoadOfThePageGetsItsOwnStyleNonceInPageAndPolicy) {
  auto first = serve_asset(web_assets(), "/index.html");
  auto second = serve_asset(web_assets(), "/index.html");
  ASSERT_TRUE(first && second);
  std::smatch match;
  // 16 random bytes make 24 Base64 characters, padding included, hence the fixed length.
  const std::regex nonce_attribute(R"re(<style nonce="([A-Za-z0-9+/=]{24})">)re");
  ASSERT_TRUE(std::regex_search(first->body, match, nonce_attribute));
  const std::string nonce = match[1];
  EXPECT_EQ(first->body.find(kStyleNoncePlaceholder), std::string::npos);
  EXPECT_EQ(first->content_security_policy,
            "default-src 'self'; img-src 'self' asset:; style-src 'self' 'nonce-" + nonce + "'; script-src 'self'");
  // The first load's nonce must appear in neither half of the second answer; a nonce kept between
  // loads would fail here.
  EXPECT_EQ(second->body.find(nonce), std::string::npos);
  EXPECT_EQ(second->content_security_policy.find(nonce), std::string::npos);
}

// A nonce is drawn only for text/html, so a script gets the configured policy unchanged.
TEST(AssetsTest, ResourcesOtherThanPagesCarryThePlainPolicy) {
  auto script = serve_asset(web_assets(), "/assets/index-C_S75hGF.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->content_security_policy, config::kContentSecurityPolicy);
}

TEST(AssetsTest, BootScriptTargetsTheConfiguredServiceOrigin) {
  auto script = serve_asset(web_assets(), "/assets/index-C_S75hGF.js");
  ASSERT_TRUE(script);
  EXPECT_NE(script->body.find("\"" + std::string(config::kServiceOrigin) + "\""), std::string::npos);
  EXPECT_NE(script->body.find(config::kAppPathAndQuery), std::string::npos);
  // The origin's placeholder must already be filled in within the packed script, since
  // serve_asset() replaces only the style nonce's.
  EXPECT_EQ(script->body.find("__LUMORA_SERVICE_ORIGIN__"), std::string::npos);
}

TEST(AssetsTest, LogoIsAn843By869PngWithAlpha) {
  auto logo = serve_asset(web_assets(), "/logo.png");
  ASSERT_TRUE(logo);
  const std::string& png = logo->body;
  // The highest byte read below is at 25. A PNG starts with an 8-byte signature, then the IHDR
  // chunk's length at 8 and its type at 12, the width at 16, the height at 20, the bit depth at 24
  // and the colour type at 25.
  ASSERT_GT(png.size(), 26u);
  ASSERT_EQ(png.substr(1, 3), "PNG");
  ASSERT_EQ(png.substr(12, 4), "IHDR");
  // PNG stores numbers with the high byte first. Each char goes through uint8_t because char may
  // be signed, and a byte such as 0xD0 would otherwise spread its sign over the higher bits.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  EXPECT_EQ(be32(16), 843u);
  EXPECT_EQ(be32(20), 869u);
  EXPECT_EQ(std::uint8_t(png[25]), 6u);  // colour type 6: truecolour with alpha
}

// Eight bytes that are no valid stream, claimed to unpack to 100: decompress() refuses them, and
// serve_asset() passes the refusal on although the path is found.
TEST(AssetsTest, CorruptCompressedDataIsRefusedNotServed) {
  const unsigned char garbage[] = {1, 2, 3, 4, 5, 6, 7, 8};
  const EmbeddedAsset broken{"/x.js", "text/javascript", garbage, sizeof garbage, 100};
  EXPECT_FALSE(decompress(broken));
  const EmbeddedAsset table[] = {broken};
  EXPECT_FALSE(serve_asset(table, "/x.js"));
}

// The third row has no space after its first semicolon and gains one, as directives are rejoined
// with "; ". Its style-src-elem stays untouched. The last row has no style directive, so one is
// appended.
TEST(AssetsTest, StyleNonceJoinsTheStyleDirectiveWhereverItStands) {
  struct Case {
    std::string_view policy, expected;
  } cases[] = {
      {"default-src 'self'; style-src 'self'; script-src 'self'",
       "default-src 'self'; style-src 'self' 'nonce-N'; script-src 'self'"},
      {"style-src 'self'", "style-src 'self' 'nonce-N'"},
      {"default-src 'self';style-src-elem x; style-src a", "default-src 'self'; style-src-elem x; style-src a 'nonce-N'"},
      {"default-src 'self'", "default-src 'self'; style-src 'self' 'nonce-N'"},
  };
  for (const auto& c : cases) EXPECT_EQ(policy_with_style_nonce(c.policy, "N"), c.expected) << c.policy;
}

}  // namespace
}  // namespace lumora::host
