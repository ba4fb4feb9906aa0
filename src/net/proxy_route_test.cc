// What the engine hands libcurl for the platform's proxy answers, and the origin an answer
// is kept for.
#include "net/proxy_route.h"

#include <gtest/gtest.h>

namespace lumora::net {
namespace {

TEST(CurlProxy, TheFirstEntryLibcurlSpeaksWinsAndDirectMeansNone) {
  struct Case {
    std::vector<std::string> proxies;
    std::string expected;
  };
  const Case cases[] = {
      {{"direct://"}, ""},
      {{}, ""},
      {{"http://proxy.example:3128"}, "http://proxy.example:3128"},
      {{"HTTP://proxy.example:3128"}, "http://proxy.example:3128"},
      {{"https://proxy.example:443"}, "https://proxy.example:443"},
      // Credentials of the settings travel in the URI, as libcurl takes them.
      {{"http://user:p%40ss@proxy.example:8080"}, "http://user:p%40ss@proxy.example:8080"},
      // SOCKS: the proxy resolves the service's name, as for the web view.
      {{"socks://proxy.example:1080"}, "socks5h://proxy.example:1080"},
      {{"socks5://proxy.example:1080"}, "socks5h://proxy.example:1080"},
      {{"socks4a://proxy.example:1080"}, "socks4a://proxy.example:1080"},
      {{"socks4://proxy.example:1080"}, "socks4://proxy.example:1080"},
      // A PAC list: an entry libcurl cannot speak is passed over, a later direct wins.
      {{"ftp://proxy.example:21", "direct://"}, ""},
      {{"ftp://proxy.example:21", "http://second.example:80", "direct://"}, "http://second.example:80"},
      {{"direct://", "http://unused.example:80"}, ""},
      {{"not a uri", "http://proxy.example:1"}, "http://proxy.example:1"},
      {{"http://"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.proxies));
    EXPECT_EQ(curl_proxy(c.proxies), c.expected);
  }
}

TEST(OriginOf, SchemeAndAuthorityInLowerCaseWithoutCredentialsOrPath) {
  EXPECT_EQ(origin_of("https://Lumora.Example:8443/api/upload?x=1#y"), "https://lumora.example:8443");
  EXPECT_EQ(origin_of("https://user:secret@lumora.example/"), "https://lumora.example");
  EXPECT_EQ(origin_of("https://[::1]:8443"), "https://[::1]:8443");
  EXPECT_EQ(origin_of("no scheme"), "");
  EXPECT_EQ(origin_of("https:///path"), "");
}

}  // namespace
}  // namespace lumora::net
