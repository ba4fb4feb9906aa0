// Links leaving the app through the real bridge and the desktop's real default-handler
// lookup (GIO): the test's private XDG folders name a handler that records every URI it
// is given, and a stand-in GNOME settings program records the panels it is asked for. A
// link the page may not open must reach neither; one it may open must arrive exactly in
// its serialised form.

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "tests/e2e/desktop_session.h"
#include "tests/e2e/xdo.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;

// What the page should get back, and what the desktop should receive.
struct LinkCase {
  std::string command;  // open_external or open_media_settings
  std::string argument;
  std::string answer;    // "ok", or the AppError code
  std::string received;  // the recorded line; empty when nothing may arrive
};

std::string padded(std::size_t total) {
  std::string url = "https://example.com/";
  url.append(total - url.size(), 'p');
  return url;
}

std::vector<LinkCase> link_cases() {
  const std::string port = std::to_string(LUMORA_E2E_SERVICE_PORT);
  return {
      {"open_external", "HTTPS://EXAMPLE.COM", "ok", "https://example.com/"},
      {"open_external", "https://localhost:" + port + "/app", "invalid_request", ""},
      {"open_external", "https://localhost/", "invalid_request", ""},
      {"open_external", "https://sub.localhost:" + port + "/x", "ok", "https://sub.localhost:" + port + "/x"},
      {"open_external", "https://user@example.com/", "invalid_request", ""},
      {"open_external", "https://user:secret@example.com/", "invalid_request", ""},
      {"open_external", "mailto:someone@example.com?subject=Hi", "ok", "mailto:someone@example.com?subject=Hi"},
      {"open_external", "ms-settings:privacy-webcam?", "invalid_request", ""},
      {"open_external", "ms-settings:privacy-webcam?x=1", "invalid_request", ""},
      {"open_external", "ms-settings:privacy-webcam#a", "invalid_request", ""},
      {"open_external", "ms-settings:display", "invalid_request", ""},
      {"open_external", "ms-settings:privacy-microphone", "ok", "gnome-control-center microphone"},
      {"open_external", padded(2048), "ok", padded(2048)},
      {"open_external", padded(2049), "invalid_request", ""},
      {"open_external", "http://example.com/", "invalid_request", ""},
      {"open_external", "file:///etc/passwd", "invalid_request", ""},
      {"open_external", "javascript:alert(1)", "invalid_request", ""},
      // Hostile spellings: judged on what the parser makes of them.
      {"open_external", "ht\ttps://example.com/tab", "ok", "https://example.com/tab"},
      {"open_external", "java\nscript:alert(1)", "invalid_request", ""},
      {"open_external", "https://%6Cocalhost/", "invalid_request", ""},
      {"open_external", "https://\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x88\xEF\xBD\x8F"
                        "\xEF\xBD\x93\xEF\xBD\x94/",  // full-width "localhost"
       "invalid_request", ""},
      {"open_external", "https://localhost./", "invalid_request", ""},
      {"open_external", "https:\\\\example.com\\back\\slash", "ok", "https://example.com/back/slash"},
      {"open_external", "https:\\\\localhost\\x", "invalid_request", ""},
      {"open_external", "https:example.com/no-slashes", "ok", "https://example.com/no-slashes"},
      {"open_external", "https:localhost", "invalid_request", ""},
      // No handler for tel: in this desktop session.
      {"open_external", "tel:+1-555-0100", "browser_open_failed", ""},
      {"open_media_settings", "camera", "ok", "gnome-control-center camera"},
      {"open_media_settings", "Camera", "invalid_request", ""},
      {"open_external", "https://example.com/last", "ok", "https://example.com/last"},
  };
}

std::vector<std::string> recorded_lines(const fs::path& record) {
  std::ifstream in(record);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Waits until every expected line has arrived (handlers run as their own processes, so
// their order is not the launch order), gives stragglers a moment, and returns all lines.
std::vector<std::string> wait_for_lines(const fs::path& record, std::vector<std::string> expected) {
  std::sort(expected.begin(), expected.end());
  wait_until(
      [&] {
        auto lines = recorded_lines(record);
        std::sort(lines.begin(), lines.end());
        return std::includes(lines.begin(), lines.end(), expected.begin(), expected.end());
      },
      20s);
  std::this_thread::sleep_for(1s);
  auto lines = recorded_lines(record);
  std::sort(lines.begin(), lines.end());
  return lines;
}

class PrivateDesktop {
 public:
  PrivateDesktop() {
    root_ = fs::temp_directory_path() / ("lumora-links-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    record_ = root_ / "received.txt";
    write_program(root_ / "record-link", "printf '%s\\n' \"$1\" >> '" + record_.string() + "'\n");
    write_program(root_ / "bin" / "gnome-control-center",
                  "printf 'gnome-control-center %s\\n' \"$*\" >> '" + record_.string() + "'\n");
  }
  ~PrivateDesktop() { fs::remove_all(root_); }

  // The default handler for the schemes a page might try. tel has none, and the settings
  // pages none, so that they take the road to the GNOME panels.
  void install_handler(const fs::path& data_home) const {
    const char* schemes[] = {"https", "http", "mailto", "file", "javascript"};
    fs::create_directories(data_home / "applications");
    std::ofstream entry(data_home / "applications" / "lumora-test-links.desktop");
    entry << "[Desktop Entry]\nType=Application\nName=Lumora test link handler\nNoDisplay=true\nExec="
          << (root_ / "record-link").string() << " %u\nMimeType=";
    std::string defaults = "[Default Applications]\n";
    for (const char* scheme : schemes) {
      entry << "x-scheme-handler/" << scheme << ";";
      defaults += std::string("x-scheme-handler/") + scheme + "=lumora-test-links.desktop\n";
    }
    entry << "\n";
    const fs::path config = data_home.parent_path().parent_path() / ".config";
    fs::create_directories(config);
    std::ofstream(config / "mimeapps.list") << defaults;
  }

  std::string path_variable() const {
    const char* path = std::getenv("PATH");
    return (root_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
  }
  const fs::path& record() const { return record_; }

 private:
  static void write_program(const fs::path& file, const std::string& body) {
    std::ofstream(file) << "#!/bin/sh\n" << body;
    fs::permissions(file, fs::perms::owner_all);
  }
  fs::path root_;
  fs::path record_;
};

TEST(ExternalLinks, OnlyAllowedLinksReachTheDesktopAndExactlyInTheirSerialisedForm) {
  PrivateDesktop desktop;
  const auto cases = link_cases();
  Json table = Json::array();
  for (const auto& c : cases)
    table.push_back({{"command", c.command},
                     {"args", {{c.command == "open_external" ? "url" : "device", c.argument}}}});
  DesktopSession session({.scenario = "links.js",
                          .params = {{"cases", to_json_text(table)}},
                          .set_env = {{"PATH", desktop.path_variable()}},
                          .prepare_data_home = [&](const fs::path& data) { desktop.install_handler(data); }});
  ASSERT_TRUE(session.start());

  auto report = session.wait_for_report("every link's answer", report_of_type("links"), 60s);
  ASSERT_TRUE(report);
  const Json& results = (*report)["results"];
  ASSERT_EQ(results.size(), cases.size());
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const Json& result = results[i];
    const std::string shown = c.argument.size() > 80 ? c.argument.substr(0, 40) + "..." : c.argument;
    if (c.answer == "ok") {
      EXPECT_EQ(result.value("outcome", ""), "ok") << c.command << " " << shown << ": " << result.dump();
    } else {
      EXPECT_EQ(result.value("code", ""), c.answer) << c.command << " " << shown << ": " << result.dump();
    }
    if (c.answer == "browser_open_failed") {
      EXPECT_EQ(result.value("message", ""), "The link could not be opened.");
    }
    if (!c.received.empty()) expected.push_back(c.received);
  }
  auto received = wait_for_lines(desktop.record(), expected);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(received, expected);

  // New-window requests from real clicks: the https link and window.open reach the
  // desktop's handler, serialised; the http and javascript: links reach nothing.
  ASSERT_TRUE(session.signal("new-windows"));
  ASSERT_TRUE(session.wait_for_report("click targets", report_of_type("new_windows_ready")));
  auto window = session.window();
  ASSERT_TRUE(window);
  for (auto [column, row] : {std::pair{0, 0}, {1, 0}, {0, 1}, {1, 1}}) {
    const int x = window->x + window->width / 4 + column * window->width / 2;
    const int y = window->y + window->height / 4 + row * window->height / 2;
    ASSERT_TRUE(xdotool(session, {"mousemove", std::to_string(x), std::to_string(y), "click", "1"}));
    std::this_thread::sleep_for(300ms);  // one click at a time, as a person clicks
  }
  expected.push_back("https://example.com/help?topic=1");
  expected.push_back("https://example.org/terms#top");
  received = wait_for_lines(desktop.record(), expected);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(received, expected);
  session.screenshot("after-clicks");

  // The main window still shows the service page, and it is the only window.
  ASSERT_TRUE(session.signal("done"));
  auto after = session.wait_for_report("the page after the clicks", report_of_type("after_clicks"));
  ASSERT_TRUE(after);
  EXPECT_NE((*after)["href"].get<std::string>().find("/app"), std::string::npos) << after->dump();
  auto opened = session.wait_for_report("window.open's answer", report_of_type("window_open"), 5s);
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["returned"], "null") << "window.open must not hand the page a window";
  EXPECT_EQ(windows_titled(session, "Lumora").size(), 1u);
}

}  // namespace
}  // namespace lumora::e2e
