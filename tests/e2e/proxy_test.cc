// One network path: with the desktop's proxy set in its settings (GSettings, no host left
// out) and direct connections from Lumora to the service refused, the service page loads
// through the proxy, and so do Lumora's own requests: a forced update check and an upload.
// All of it runs in a network of the test's own: tinyproxy on its loopback, and a firewall
// rule that refuses every connection to the service port made by Lumora's group, so
// nothing of Lumora reaches the service except through the proxy.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/e2e/desktop_session.h"
#include "tests/e2e/private_network.h"
#include "tests/e2e/xdo.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;

constexpr int kProxyPort = 3128;
// Lumora and its web view's processes run under this group; the firewall refuses its
// connections to the service port.
constexpr const char* kLumoraGroup = "47123";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs a program to its end; its exit status, or a failure when it could not start or ran
// past 30 s.
std::optional<ExitStatus> run(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& log) {
  std::string error;
  auto child = ChildProcess::start({.argv = std::move(argv), .env = std::move(env), .stdout_file = log,
                                    .stderr_file = fs::path(log).replace_extension(".err")},
                                   &error);
  if (!child) {
    ADD_FAILURE() << error;
    return std::nullopt;
  }
  return child->wait_for(30s);
}

bool succeeded(const std::optional<ExitStatus>& status) { return status && status->exited && status->code == 0; }

bool accepts_connections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// tinyproxy on loopback, logging each request (the CONNECTs) into `folder`, which it can
// write once it has dropped to its own user.
std::optional<ChildProcess> start_tinyproxy(const fs::path& folder) {
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0777);
  const fs::path log = folder / "tinyproxy.log";
  std::ofstream(log).close();
  ::chmod(log.c_str(), 0666);
  std::ofstream(folder / "tinyproxy.conf") << "User tinyproxy\nGroup tinyproxy\nPort " << kProxyPort
                                           << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\nAllow 127.0.0.1\n"
                                              "LogLevel Info\nLogFile \""
                                           << log.string() << "\"\n";
  std::string error;
  auto proxy = ChildProcess::start({.argv = {"tinyproxy", "-d", "-c", (folder / "tinyproxy.conf").string()},
                                    .env = {"PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
                                    .stdout_file = folder / "tinyproxy.stdout",
                                    .stderr_file = folder / "tinyproxy.stderr"},
                                   &error);
  if (!proxy) {
    ADD_FAILURE() << "cannot start tinyproxy (scripts/install-deps installs it): " << error;
    return std::nullopt;
  }
  if (!wait_until([] { return accepts_connections(kProxyPort); }, 10s)) {
    ADD_FAILURE() << "tinyproxy does not listen on port " << kProxyPort << ": "
                  << read_text(folder / "tinyproxy.stderr");
    return std::nullopt;
  }
  return proxy;
}

// The desktop's proxy settings as GNOME's settings panel stores them, in GSettings' keyfile
// backend under `config_home` (the one Lumora is started with).
::testing::AssertionResult set_desktop_proxy(const fs::path& config_home) {
  const std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + config_home.parent_path().string(),
                                        "XDG_CONFIG_HOME=" + config_home.string(), "GSETTINGS_BACKEND=keyfile"};
  const std::vector<std::vector<std::string>> settings = {
      {"org.gnome.system.proxy.https", "host", "127.0.0.1"},
      {"org.gnome.system.proxy.https", "port", std::to_string(kProxyPort)},
      {"org.gnome.system.proxy", "ignore-hosts", "[]"},
      {"org.gnome.system.proxy", "mode", "manual"},
  };
  for (const auto& setting : settings) {
    std::vector<std::string> argv = {"gsettings", "set"};
    argv.insert(argv.end(), setting.begin(), setting.end());
    if (!succeeded(run(argv, env, config_home / "gsettings.out")))
      return ::testing::AssertionFailure() << "gsettings set " << setting[0] << " " << setting[1]
                                           << " failed (gsettings-desktop-schemas installed?): "
                                           << read_text(config_home / "gsettings.err");
  }
  return ::testing::AssertionSuccess();
}

TEST(OneNetworkPath, ThePageAnUpdateCheckAndAnUploadAllGoThroughTheDesktopsProxy) {
  std::string error;
  auto network = PrivateNetwork::enter(&error);
  if (!network) GTEST_SKIP() << "no network namespace can be made here, so direct connections cannot be "
                                "refused: "
                             << error;
  const fs::path scratch = fs::path(LUMORA_E2E_ARTIFACTS) / "proxy-run";
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  ASSERT_EQ(PrivateNetwork::ip({"link", "set", "lo", "up"}, scratch / "ip.log"), "");

  // Connections from Lumora's group to the service port are refused outright.
  std::ofstream(scratch / "rules.nft") << "table inet lumora_test {\n  chain output {\n"
                                          "    type filter hook output priority 0; policy accept;\n"
                                          "    meta skgid "
                                       << kLumoraGroup << " tcp dport " << LUMORA_E2E_SERVICE_PORT
                                       << " reject with tcp reset\n  }\n}\n";
  ASSERT_TRUE(succeeded(run({"nft", "-f", (scratch / "rules.nft").string()}, {"PATH=/usr/sbin:/usr/bin:/bin"},
                            scratch / "nft.out")))
      << "nft could not load the rule (scripts/install-deps installs nftables): " << read_text(scratch / "nft.err");
  auto proxy = start_tinyproxy(scratch / "tinyproxy");
  ASSERT_TRUE(proxy);

  const fs::path source = scratch / "proxied-upload.bin";
  {
    std::ofstream out(source, std::ios::binary);
    for (int i = 0; i < 300'000; ++i) out.put(static_cast<char>((i * 29 + 3) & 0xFF));
  }
  DesktopSession session({.scenario = "proxy.js",
                          .launch_through = {"setpriv", std::string("--regid=") + kLumoraGroup, "--clear-groups", "--"},
                          // A GNOME desktop, whose proxy settings GIO's resolver reads.
                          .set_env = {{"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CURRENT_DESKTOP", "GNOME"}},
                          .prepare_data_home = [](const fs::path& data_home) {
                            ASSERT_TRUE(set_desktop_proxy(data_home.parent_path().parent_path() / ".config"));
                          }});
  ASSERT_TRUE(session.start());

  // The rule holds for Lumora's group and the proxy carries what it refuses.
  const std::string stats = "https://localhost:" + std::to_string(LUMORA_E2E_SERVICE_PORT) + "/test/stats";
  const std::vector<std::string> curl = {"setpriv", std::string("--regid=") + kLumoraGroup, "--clear-groups", "--",
                                         "curl", "-sS", "--max-time", "10", "--noproxy", "*", "--cacert",
                                         LUMORA_E2E_DEV_CERT, "-o", "/dev/null"};
  auto direct = curl;
  direct.push_back(stats);
  EXPECT_FALSE(succeeded(run(direct, {"PATH=/usr/bin:/bin"}, scratch / "direct.out")))
      << "Lumora's group reached the service directly";

  auto loaded = session.wait_for_report("/app loaded through the proxy", report_of_type("proxy_page_loaded"), 60s);
  ASSERT_TRUE(loaded);
  auto update = session.wait_for_report("forced update check", report_of_type("proxy_update"), 60s);
  ASSERT_TRUE(update);
  EXPECT_EQ((*update)["status"], "idle") << "the update check did not reach the service: " << update->dump();

  ASSERT_TRUE(pick_in_dialog(session, source));
  auto upload = session.wait_for_report("upload through the proxy", report_of_type("proxy_upload"), 60s);
  ASSERT_TRUE(upload);
  const Json& ended = (*upload)["ended"];
  ASSERT_TRUE(ended.is_object()) << "the upload did not end: " << upload->dump();
  ASSERT_EQ(ended["event"], "desktop://upload-complete") << upload->dump();
  const auto stored = read_text(session.artifacts() / "service-data" / "files" / ended["payload"]["fileId"].get<std::string>());
  EXPECT_TRUE(stored == read_text(source)) << "the service stored other bytes than the file's";

  // The proxy's own record: the tunnels it opened to the service.
  const std::string log = read_text(scratch / "tinyproxy" / "tinyproxy.log");
  fs::copy_file(scratch / "tinyproxy" / "tinyproxy.log", session.artifacts() / "tinyproxy.log",
                fs::copy_options::overwrite_existing);
  EXPECT_NE(log.find("CONNECT localhost:" + std::to_string(LUMORA_E2E_SERVICE_PORT)), std::string::npos) << log;
}

}  // namespace
}  // namespace lumora::e2e
