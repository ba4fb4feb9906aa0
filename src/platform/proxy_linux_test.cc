// The desktop's proxy settings as GNOME keeps them (GSettings, here its keyfile backend in
// a private folder), read back through GIO's resolver for an address.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/platform.h"

namespace lumora::platform {
namespace {

class DesktopProxyTest : public ::testing::Test {
 protected:
  // Before GIO reads anything: each test runs in a process of its own.
  void SetUp() override {
    char pattern[] = "/tmp/lumora-proxy-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    ::setenv("XDG_CONFIG_HOME", folder_.c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "no_proxy"})
      ::unsetenv(name);
    proxy_ = g_settings_new("org.gnome.system.proxy");
    https_ = g_settings_new("org.gnome.system.proxy.https");
  }
  void TearDown() override {
    g_clear_object(&https_);
    g_clear_object(&proxy_);
    std::filesystem::remove_all(folder_);
  }

  // Changes reach the resolver's own settings object through the default main context.
  static void settle() {
    g_settings_sync();
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  }

  void set_manual(const char* host, int port, std::vector<const char*> ignored) {
    g_settings_set_string(https_, "host", host);
    g_settings_set_int(https_, "port", port);
    ignored.push_back(nullptr);
    g_settings_set_strv(proxy_, "ignore-hosts", ignored.data());
    g_settings_set_string(proxy_, "mode", "manual");
    settle();
  }

  std::filesystem::path folder_;
  GSettings* proxy_ = nullptr;
  GSettings* https_ = nullptr;
};

TEST_F(DesktopProxyTest, ManualSettingsNameTheirHttpsProxyUnlessTheHostIsIgnored) {
  set_manual("127.0.0.1", 3128, {});
  auto found = proxies_for("https://localhost:8443/");
  ASSERT_TRUE(found.has_value()) << found.error().describe();
  EXPECT_EQ(*found, std::vector<std::string>{"http://127.0.0.1:3128"});

  set_manual("127.0.0.1", 3128, {"localhost"});
  found = proxies_for("https://localhost:8443/");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, std::vector<std::string>{"direct://"});
  found = proxies_for("https://lumora.example/");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, std::vector<std::string>{"http://127.0.0.1:3128"});
}

TEST_F(DesktopProxyTest, NoProxyModeIsDirect) {
  g_settings_set_string(proxy_, "mode", "none");
  settle();
  auto found = proxies_for("https://lumora.example/");
  ASSERT_TRUE(found.has_value()) << found.error().describe();
  EXPECT_EQ(*found, std::vector<std::string>{"direct://"});
}

}  // namespace
}  // namespace lumora::platform
