// The typed view the host's security checks read, and inputs beyond the conformance data:
// raw bytes, hosts that try to look like the service, numeric edge cases.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "url/url.h"

namespace lumora {
namespace {

struct TypedCase {
  std::string_view input;
  std::string_view href;
  std::string_view scheme;
  HostKind kind;
  std::string_view hostname;
  std::optional<std::uint16_t> port_or_default;
  bool query, fragment, opaque_path, credentials;
};

TEST(Url, TypedViewSeparatesKindsPortsAndAbsentFromEmpty) {
  const TypedCase cases[] = {
      {"HTTPS://Example.COM", "https://example.com/", "https", HostKind::Domain, "example.com", 443,
       false, false, false, false},
      {"https://example.com:443/x?", "https://example.com/x?", "https", HostKind::Domain, "example.com", 443,
       true, false, false, false},
      {"http://[0:0::1]:8080/#", "http://[::1]:8080/#", "http", HostKind::IPv6, "[::1]", 8080,
       false, true, false, false},
      {"http://0x7f.1/", "http://127.0.0.1/", "http", HostKind::IPv4, "127.0.0.1", 80,
       false, false, false, false},
      {"file:///tmp/x", "file:///tmp/x", "file", HostKind::Empty, "", std::nullopt,
       false, false, false, false},
      {"mailto:someone@example.com?subject=x", "mailto:someone@example.com?subject=x", "mailto",
       HostKind::None, "", std::nullopt, true, false, true, false},
      {"sc://H%41st:7/", "sc://H%41st:7/", "sc", HostKind::Opaque, "H%41st", 7,
       false, false, false, false},
      {"wss://u:p@x:0443", "wss://u:p@x/", "wss", HostKind::Domain, "x", 443, false, false, false, true},
      {"https://:secret@x/", "https://:secret@x/", "https", HostKind::Domain, "x", 443,
       false, false, false, true},
  };
  for (const TypedCase& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    auto url = parse_url(c.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href(), c.href);
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->host_kind(), c.kind);
    EXPECT_EQ(url->hostname(), c.hostname);
    EXPECT_EQ(url->port_or_default(), c.port_or_default);
    EXPECT_EQ(url->has_query(), c.query);
    EXPECT_EQ(url->has_fragment(), c.fragment);
    EXPECT_EQ(url->has_opaque_path(), c.opaque_path);
    EXPECT_EQ(url->has_credentials(), c.credentials);
  }
}

// Addresses built to make a naive check believe they belong to "service.example".
TEST(Url, LookalikeAddressesResolveToTheHostABrowserWouldContact) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://evil.test\\@service.example/", "evil.test"},
      {"https://service.example@evil.test/", "evil.test"},
      {"https://service.example.evil.test/", "service.example.evil.test"},
      {"https://SERVICE.EXAMPLE%2Eevil.test/", "service.example.evil.test"},
      {"https://service%2eexample/", "service.example"},
      {"https://\xEF\xBD\x93\xEF\xBD\x85rvice.example/", "service.example"},  // fullwidth "se"
      {"https://service.example\xE3\x80\x82/", "service.example."},           // ideographic full stop
      {"\t https://servi\nce.example/ \n", "service.example"},
  };
  for (const auto& [input, hostname] : cases) {
    auto url = parse_url(input);
    ASSERT_TRUE(url.has_value()) << input;
    EXPECT_EQ(url->hostname(), hostname) << input;
  }
}

TEST(Url, RawBytesAndNumbersAtTheirLimits) {
  struct Case {
    std::string input;
    std::optional<std::string_view> href;  // nullopt = failure
  };
  const Case cases[] = {
      {"https://h/\xFF\xC3", "https://h/%EF%BF%BD%EF%BF%BD"},       // ill-formed UTF-8 reads as U+FFFD
      {"https://h/\xED\xA0\x80", "https://h/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // encoded surrogate
      {std::string("https://h/a\0b?\0#\0x", 18), "https://h/a%00b?%00#%00x"},
      {"https://\xFF/", std::nullopt},                               // U+FFFD is no host
      {"https://h%FF/", std::nullopt},
      {"https://h:65535/", "https://h:65535/"},
      {"https://h:65536/", std::nullopt},
      {"https://h:99999999999999999999999/", std::nullopt},
      {"https://h:0000000000000000000443/", "https://h/"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://4294967296/", std::nullopt},
      {"http://0x100000000000000000000/", std::nullopt},
      {"http://1.2.3.4.5/", std::nullopt},
      {"http://[1:2:3:4:5:6:7:8:9]/", std::nullopt},
      {"http://[::1.2.3.4]/", "http://[::102:304]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
  };
  for (const Case& c : cases) {
    auto url = parse_url(c.input);
    if (!c.href) {
      EXPECT_FALSE(url.has_value()) << c.input << " gave " << url->href();
      continue;
    }
    ASSERT_TRUE(url.has_value()) << c.input;
    EXPECT_EQ(url->href(), *c.href);
  }
}

// Hosts the conformance files leave out: labels too long for one DNS label (allowed, as DNS
// length is not verified), and the joiner and bidi rules.
TEST(Url, InternationalHostsBeyondTheConformanceData) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"\u4e2d\u6587\u57df\u540d\u6d4b\u8bd5\u4e00\u4e8c\u4e09\u56db\u4e94\u516d\u4e03\u516b\u4e5d"
       "\u5341\u7532\u4e59\u4e19\u4e01\u620a\u5df1\u5e9a\u8f9b\u58ec\u7678\u5b50\u4e11\u5bc5\u536f",
       "xn--4gqcfx6b6byito9a14b1cz94bya966d3tas2f3ysurep5fznoimcn0tcydnp2ao3t4e0c5u6b9ph6w5nrxxa"},
      {"\u0915\u094d\u200d\u0937", "xn--11b2ezcw70k"},  // ZWJ after a virama
      {"a\u200db", std::nullopt},                       // ZWJ anywhere else
      {"\u0628\u0661.com", "xn--ngb8i.com"},            // right-to-left label, Arabic digit
      {"\u0628\u06611", std::nullopt},                  // Arabic and European digits mixed
      {"xn--zca.xn--a.\u00e9", std::nullopt},           // invalid Punycode label in a Unicode host
      {"\ua000\u00df-", "xn----pfa4233j"},              // Yi text next to a deviation and a hyphen
  };
  for (const auto& [host, ascii] : cases) {
    auto url = parse_url("https://" + std::string(host) + "/");
    if (!ascii) {
      EXPECT_FALSE(url.has_value()) << host << " gave " << url->host();
      continue;
    }
    ASSERT_TRUE(url.has_value()) << host;
    EXPECT_EQ(url->hostname(), *ascii);
  }
}

// An all-ASCII host takes the shortcut whatever its labels look like: "xn--" labels pass
// through lower-cased without being decoded, as browsers and the URL Standard do. A host
// with a non-ASCII label still goes through UTS #46, which decodes and checks every "xn--"
// label in it.
TEST(Url, AsciiHostsWithPunycodeLabelsPassThroughLowerCased) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"a.b.c.xn--pokxncvks", "a.b.c.xn--pokxncvks"},  // decodes to mapped code points
      {"xn--", "xn--"},                                 // nothing after the prefix
      {"example.XN--ZCA", "example.xn--zca"},           // prefix in any case
      {"xn--a", "xn--a"},                               // decodes to U+0080, disallowed
      {"xn--9ca.example", "xn--9ca.example"},
      {"EXAMPLE.com", "example.com"},
      {"xn--zca.xn--a.\u00e9", std::nullopt},          // non-ASCII host: every label decoded
  };
  for (const auto& [host, ascii] : cases) {
    auto url = parse_url("http://" + std::string(host) + "/");
    if (!ascii) {
      EXPECT_FALSE(url.has_value()) << host << " gave " << url->host();
      continue;
    }
    ASSERT_TRUE(url.has_value()) << host;
    EXPECT_EQ(url->hostname(), *ascii);
  }
}

TEST(Url, RelativeReferencesNeedAHierarchicalBase) {
  auto base = parse_url("https://service.example/app/page?native=1#top");
  ASSERT_TRUE(base.has_value());
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"../x/./y/..", "https://service.example/x/"},
      {"?q", "https://service.example/app/page?q"},
      {"#f", "https://service.example/app/page?native=1#f"},
      {"//other.example", "https://other.example/"},
      {"", "https://service.example/app/page?native=1"},
  };
  for (const auto& [input, href] : cases) {
    auto url = parse_url(input, &*base);
    ASSERT_TRUE(url.has_value()) << input;
    EXPECT_EQ(url->href(), href);
  }
  auto opaque = parse_url("mailto:x");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_FALSE(parse_url("y", &*opaque).has_value());
  EXPECT_FALSE(parse_url("y").has_value());
}

TEST(Url, OriginOfBlobFollowsItsInnerHttpUrlOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"blob:https://service.example:8443/uuid", "https://service.example:8443"},
      {"blob:ftp://host/x", "null"},
      {"blob:file:///x", "null"},
      {"blob:junk", "null"},
      {"file:///x", "null"},
      {"ws://h:80/", "ws://h"},
  };
  for (const auto& [input, origin] : cases) {
    auto url = parse_url(input);
    ASSERT_TRUE(url.has_value()) << input;
    EXPECT_EQ(url->origin(), origin) << input;
  }
}

}  // namespace
}  // namespace lumora
