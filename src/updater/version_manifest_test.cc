// Semantic-version precedence against the running package version, and the strict
// manifest reader.

#include <gtest/gtest.h>

#include "updater/manifest.h"
#include "updater/version.h"

namespace lumora::updater {
namespace {

TEST(Version, PrecedenceFollowsTheStandard) {
  // The standard's own example chain, each lower than the next.
  const char* chain[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                         "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                         "1.0.1",            "1.1.0",         "2.0.0",            "2.0.10",
                         "2.0.12-rc.1",      "2.0.12",        "2.0.13",           "10.0.0"};
  // Neighbours are checked in both directions, so a comparison that calls everything newer fails
  // as surely as one that calls nothing newer. Pairs such as beta.2 and beta.11, or 2.0.13 and
  // 10.0.0, would come out reversed under plain text order.
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    SCOPED_TRACE(std::string(chain[i]) + " < " + chain[i + 1]);
    EXPECT_TRUE(is_newer(chain[i + 1], chain[i]));
    EXPECT_FALSE(is_newer(chain[i], chain[i + 1]));
  }
  // Build metadata plays no part; equal is not newer.
  EXPECT_FALSE(is_newer("2.0.12+build.7", "2.0.12"));
  EXPECT_FALSE(is_newer("2.0.12", "2.0.12"));
  EXPECT_TRUE(is_newer("2.0.13+x", "2.0.12"));
  // The build suffix does not lift a pre-release up to its release.
  EXPECT_FALSE(is_newer("2.0.12-beta+x", "2.0.12"));
  // Both identifiers have more digits than a 64-bit number can hold, so they must be ordered
  // without conversion; the first is larger by its one extra digit.
  EXPECT_TRUE(is_newer("1.0.0-99999999999999999999999", "1.0.0-9999999999999999999999"));
}

// Several texts reach a refusal by a less obvious path. In -1.0.0 the first hyphen leaves an empty
// core, which is one part instead of three. 18446744073709551616 is one more than the largest
// 64-bit value.
TEST(Version, MalformedVersionsAreRefused) {
  for (const char* text : {"", "2", "2.0", "2.0.12.1", "v2.0.13", "02.0.13", "2.00.13", "2.0.013", "2.0.13-",
                           "2.0.13-01", "2.0.13-a..b", "2.0.13+", "2.0.13+a..b", "2.0.13-é", " 2.0.13",
                           "2.0.13 ", "-1.0.0", "18446744073709551616.0.0", "2.0.x"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_version(text).has_value());
  }
  // These sit just inside the grammar: a lone 0 has no leading zero, 0a is not numeric, the second
  // hyphen of 2.0.13-- is an identifier by itself, and build metadata may hold 001.
  for (const char* text : {"0.0.0", "2.0.13-0", "2.0.13-0a", "2.0.13--", "2.0.13-a-b.1+001.x-y"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(parse_version(text).has_value());
  }
}

// Each build takes its own system's package: a Windows client must never be handed the
// Linux installer, nor the other way round.
#if defined(_WIN32)
constexpr const char* kThisPlatform = "windows-x86_64";
constexpr const char* kOtherPlatform = "linux-x86_64";
#else
// This branch serves every system other than Windows, so the tests there expect the Linux key.
constexpr const char* kThisPlatform = "linux-x86_64";
constexpr const char* kOtherPlatform = "windows-x86_64";
#endif

TEST(Manifest, PackageComesFromThisPlatformElseTheTopLevel) {
  // The other system's entry is complete and comes first, so a reader that took the first entry
  // instead of matching the key would return the wrong url.
  const std::string platforms = std::string(R"("platforms":{")") + kOtherPlatform +
                                R"(":{"url":"https://other.example/x","signature":"b3RoZXI="},")" + kThisPlatform +
                                R"(":{"url":"https://dl.example/lumora-2.1.0","signature":"dGhpcw=="}})";
  auto platform = read_manifest(R"({"version":"2.1.0","notes":"Faster uploads","pub_date":"2026-12-01T10:00:00Z",)" +
                                platforms + "}");
  // A fatal check, because the lines below dereference the result.
  ASSERT_TRUE(platform.has_value());
  EXPECT_EQ(platform->version, "2.1.0");
  EXPECT_EQ(platform->notes, "Faster uploads");
  EXPECT_EQ(platform->pub_date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(platform->url, "https://dl.example/lumora-2.1.0");
  EXPECT_EQ(platform->signature, "dGhpcw==");

  // An entry for the other system alone must not be used, nor make the manifest fail: the
  // top-level package is taken.
  auto top = read_manifest(std::string(R"({"version":"2.1.0","url":"https://dl.example/top","signature":"dG9w",
      "platforms":{")") + kOtherPlatform + R"(":{"url":"https://other.example/x","signature":"b3RoZXI="}}})");
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->url, "https://dl.example/top");
  EXPECT_EQ(top->notes, std::nullopt);
  EXPECT_EQ(top->pub_date, std::nullopt);

  // A null member reads as an absent one, while a value of another wrong type, such as the number
  // 5 below, is refused.
  auto null_notes = read_manifest(R"({"version":"2.1.0","notes":null,"url":"https://d.example/p","signature":"s"})");
  ASSERT_TRUE(null_notes.has_value());
  EXPECT_EQ(null_notes->notes, std::nullopt);
}

TEST(Manifest, MalformedManifestsAreRefused) {
  struct Case {
    // An owning string, since some texts are joined at run time with this platform's key.
    std::string text;
    ManifestError expected;
  };
  // Each text is meant to fail for one reason, so the exact error can be checked. A repeated
  // member and a top-level array both count as NotJson. An incomplete entry for this platform is
  // BadMember, not NoPackage, and platforms of the wrong type is refused even beside a usable
  // top-level package.
  const Case cases[] = {
      {"not json", ManifestError::NotJson},
      {"[]", ManifestError::NotJson},
      {R"({"version":"2.1.0","version":"2.2.0","url":"https://d.example/p","signature":"s"})", ManifestError::NotJson},
      {R"({"url":"https://d.example/p","signature":"s"})", ManifestError::BadVersion},
      {R"({"version":2,"url":"https://d.example/p","signature":"s"})", ManifestError::BadVersion},
      {R"({"version":"v2.1.0","url":"https://d.example/p","signature":"s"})", ManifestError::BadVersion},
      {R"({"version":"2.1.0","notes":5,"url":"https://d.example/p","signature":"s"})", ManifestError::BadMember},
      {R"({"version":"2.1.0","pub_date":[],"url":"https://d.example/p","signature":"s"})", ManifestError::BadMember},
      {R"({"version":"2.1.0"})", ManifestError::NoPackage},
      {R"({"version":"2.1.0","platforms":{")" + std::string(kThisPlatform) + R"(":{"url":"https://d.example/p"}}})",
       ManifestError::BadMember},
      {R"({"version":"2.1.0","platforms":{")" + std::string(kThisPlatform) + R"(":"https://d.example/p"}})",
       ManifestError::BadMember},
      {R"({"version":"2.1.0","platforms":[],"url":"https://d.example/p","signature":"s"})", ManifestError::BadMember},
      {R"({"version":"2.1.0","url":"http://d.example/p","signature":"s"})", ManifestError::BadPackageUrl},
      {R"({"version":"2.1.0","url":"/relative/p","signature":"s"})", ManifestError::BadPackageUrl},
      {R"({"version":"2.1.0","url":"file:///etc/passwd","signature":"s"})", ManifestError::BadPackageUrl},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto manifest = read_manifest(c.text);
    // Asking for the error of a result that holds a value is undefined, so an accepted manifest
    // ends the test here.
    ASSERT_FALSE(manifest.has_value());
    EXPECT_EQ(manifest.error(), c.expected);
  }
}

}  // namespace
}  // namespace lumora::updater
