// The user's proxy settings as Windows states them (Internet Options' proxy and bypass
// lists, WinHTTP's answer for a PAC script), to the proxy libcurl is given for an https
// address of the service.
#include <gtest/gtest.h>

#include "net/proxy_route.h"
#include "platform/platform.h"
#include "platform/proxy_windows.h"

namespace lumora::net {
namespace {

TEST(WindowsProxySettings, ListsMapToTheProxyOfAnHttpsAddress) {
  struct Case {
    const char* url;
    const char* proxy_list;
    const char* bypass_list;
    std::string engine;  // CURLOPT_PROXY; empty: direct
  };
  const Case cases[] = {
      // One proxy for every scheme, Windows' default port when none is given.
      {"https://lumora.example/api", "proxy.corp:8080", "", "http://proxy.corp:8080"},
      {"https://lumora.example/api", "proxy.corp", "", "http://proxy.corp:80"},
      // Per scheme: the https entry, else nothing but SOCKS (version 4, as Windows speaks it).
      {"https://lumora.example/api", "http=web.corp:80;https=secure.corp:8443", "", "http://secure.corp:8443"},
      {"https://lumora.example/api", "http=web.corp:80;ftp=files.corp:21", "", ""},
      {"https://lumora.example/api", "http=web.corp:80 socks=socks.corp:1080", "", "socks4://socks.corp:1080"},
      {"https://lumora.example/api", "HTTPS=secure.corp:3128", "", "http://secure.corp:3128"},
      {"https://lumora.example/api", "[fd00::1]:3128", "", "http://[fd00::1]:3128"},
      // What WinHTTP answers for a PAC script: a list, the first entry preferred.
      {"https://lumora.example/api", "first.corp:3128; second.corp:3128", "", "http://first.corp:3128"},
      {"https://lumora.example/api", "", "", ""},
      // Exceptions: host patterns with wildcards, case-insensitive; "<local>" for dotless names.
      {"https://lumora.example/api", "proxy.corp:8080", "*.example;intranet", ""},
      {"https://Lumora.Example:8443/", "proxy.corp:8080", "*.EXAMPLE", ""},
      {"https://lumora.example/api", "proxy.corp:8080", "*.example.org;<local>", "http://proxy.corp:8080"},
      {"https://fileserver/api", "proxy.corp:8080", "<local>", ""},
      {"https://lumora.example/api", "proxy.corp:8080", "https://lumora.example:443", ""},
      {"https://10.0.0.7/api", "proxy.corp:8080", "10.*", ""},
      {"https://[::1]:8443/", "proxy.corp:8080", "<local>", "http://proxy.corp:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " | " + c.proxy_list + " | " + c.bypass_list);
    EXPECT_EQ(curl_proxy(platform::windows::proxies_from_lists(c.url, c.proxy_list, c.bypass_list)), c.engine);
  }
}

// The machine's own settings (Wine's: none unless set) are read without failing.
TEST(WindowsProxySettings, TheUsersSettingsAnswer) {
  auto found = platform::proxies_for("https://lumora.example/");
  ASSERT_TRUE(found.has_value()) << found.error().describe();
  EXPECT_FALSE(found->empty());
}

}  // namespace
}  // namespace lumora::net
