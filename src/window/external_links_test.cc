#include "window/external_links.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "config/config.h"
#include "host/testing/recording_url_opener.h"

namespace lumora::window {
namespace {

constexpr std::string_view kService = "files.example";

struct LinkCase {
  std::string input;
  std::optional<std::string> handed_on;  // nullopt: refused
};

// Names a case by its input, shortened, with every byte outside a small safe set as \xHH:
// the name also becomes a CTest name, where blanks, quotes or semicolons would break it.
void PrintTo(const LinkCase& c, std::ostream* out) {
  std::string shown;
  for (unsigned char byte : c.input.substr(0, 40)) {
    if (std::isalnum(byte) || std::string_view(":/.?=&%-_@~").find(static_cast<char>(byte)) != std::string_view::npos) {
      shown += static_cast<char>(byte);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      shown += {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
    }
  }
  if (c.input.size() > 40) shown += "...(" + std::to_string(c.input.size()) + " bytes)";
  *out << shown << (c.handed_on ? " opens" : " refused");
}

std::string padded_https(std::size_t total) {
  std::string url = "https://example.com/";
  url.append(total - url.size(), 'a');
  return url;
}

class ExternalLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(ExternalLink, HandsOnTheSerialisedFormOrNothing) {
  EXPECT_EQ(external_link(GetParam().input, kService), GetParam().handed_on);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ExternalLink,
    ::testing::Values(
        LinkCase{"HTTPS://EXAMPLE.COM", "https://example.com/"}, LinkCase{"https://example.com/a?b#c", "https://example.com/a?b#c"},
        LinkCase{"https://files.example/x", std::nullopt}, LinkCase{"https://FILES.example:8443/", std::nullopt},
        LinkCase{"https://eu.files.example/x", "https://eu.files.example/x"},
        LinkCase{"https://user@example.com/", std::nullopt}, LinkCase{"https://user:secret@example.com/", std::nullopt},
        LinkCase{"https://:secret@example.com/", std::nullopt},
        LinkCase{"mailto:someone@example.com?subject=Hi", "mailto:someone@example.com?subject=Hi"},
        LinkCase{"tel:+49 30 1234", "tel:+49 30 1234"},
        LinkCase{"ms-settings:privacy-webcam", "ms-settings:privacy-webcam"},
        LinkCase{"MS-SETTINGS:privacy-microphone", "ms-settings:privacy-microphone"},
        LinkCase{"ms-settings:privacy-webcam?", std::nullopt}, LinkCase{"ms-settings:privacy-webcam?x=1", std::nullopt},
        LinkCase{"ms-settings:privacy-webcam#a", std::nullopt}, LinkCase{"ms-settings:privacy-webcam#", std::nullopt},
        LinkCase{"ms-settings:display", std::nullopt}, LinkCase{"ms-settings:Privacy-Webcam", std::nullopt},
        LinkCase{"http://example.com/", std::nullopt}, LinkCase{"file:///etc/passwd", std::nullopt},
        LinkCase{"javascript:alert(1)", std::nullopt}, LinkCase{"data:text/html,hi", std::nullopt},
        LinkCase{"/relative/path", std::nullopt}, LinkCase{"", std::nullopt}, LinkCase{"https://", std::nullopt},
        // Spellings a hostile page could try: each is judged on what the parser makes of it.
        LinkCase{"ht\ttps://example.com", "https://example.com/"}, LinkCase{"java\nscript:alert(1)", std::nullopt},
        LinkCase{" https://example.com ", "https://example.com/"},
        LinkCase{"https://%66iles.example/", std::nullopt},
        LinkCase{"https://\xEF\xBD\x86iles.example/", std::nullopt},  // full-width "f"
        LinkCase{"https://files.example./", std::nullopt},
        LinkCase{"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
        LinkCase{"https:\\\\files.example\\a", std::nullopt}, LinkCase{"https:example.com", "https://example.com/"},
        LinkCase{"https:files.example", std::nullopt},
        LinkCase{padded_https(2048), padded_https(2048)}, LinkCase{padded_https(2049), std::nullopt}));

using RecordingOpener = host::test_support::RecordingUrlOpener;

TEST(OpenExternal, RefusedLinksReachNothingAndAHandlerFailureIsReported) {
  RecordingOpener opener;
  const std::string service = "https://" + std::string(config::kServiceHost) + "/";
  EXPECT_EQ(open_external(opener, service), std::unexpected(LinkError::Refused));
  EXPECT_EQ(open_external(opener, "http://example.com"), std::unexpected(LinkError::Refused));
  EXPECT_TRUE(opener.opened.empty());

  EXPECT_TRUE(open_external(opener, "HTTPS://Example.COM"));
  opener.accepts = false;
  EXPECT_EQ(open_external(opener, "mailto:a@example.com"), std::unexpected(LinkError::OpenFailed));
  EXPECT_EQ(opener.opened, (std::vector<std::string>{"https://example.com/", "mailto:a@example.com"}));
}

TEST(MediaSettings, OnlyTheTwoDeviceNamesMapAndTheirPagesPassTheLinkChecks) {
  for (std::string_view device : {"camera", "microphone"}) {
    auto uri = media_settings_uri(device);
    ASSERT_TRUE(uri) << device;
    EXPECT_EQ(external_link(*uri, kService), std::string(*uri));
  }
  for (std::string_view device : {"Camera", "webcam", "mic", "", "camera "})
    EXPECT_FALSE(media_settings_uri(device)) << device;
}

}  // namespace
}  // namespace lumora::window
