// The local boot page never gets the camera silently, not even right after a click: the
// real host (web view, permission handling, prompt) with the application's camera policy,
// on a private X display with a window manager. The boot page is the host's own page, so
// this test builds the host itself and runs the request inside that page.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "host/host.h"
#include "host/ui_thread.h"
#include "tests/e2e/process.h"
#include "tests/e2e/screen.h"
#include "tests/e2e/xdo.h"
#include "window/media_permission.h"

#if defined(__SANITIZE_THREAD__)
// This test runs the web view in its own process, as lumora does in the other end-to-end
// tests, and gets what the harness gives lumora: the C-library calls of libraries built
// without ThreadSanitizer (WebKit's, the toolkit's) are not checked. TSAN_OPTIONS from the
// test preset still applies on top.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPromptTitle = "Camera and microphone access";

// The boot page's one-second fallback would move on to the service: no timers from now on.
constexpr const char* kStayOnBootPage =
    "window.setTimeout = () => 0; for (let i = 1; i < 1000; i++) clearTimeout(i);"
    "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;";

constexpr const char* kAskForCamera =
    "try { const s = await navigator.mediaDevices.getUserMedia({video: true});"
    " s.getTracks().forEach(t => t.stop()); return 'stream'; } catch (e) { return e.name; }";

// Xvfb on a free display (it writes the number to descriptor 3), and openbox on it.
struct PrivateDisplay {
  std::optional<ChildProcess> xvfb, window_manager;
  std::string name;

  ::testing::AssertionResult start(const fs::path& logs) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return ::testing::AssertionFailure() << "pipe failed";
    std::string error;
    xvfb = ChildProcess::start({.argv = {"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"},
                                .env = {"PATH=/usr/bin:/bin"},
                                .stderr_file = logs / "xvfb.log",
                                .pass_fd = ready[1]},
                               &error);
    ::close(ready[1]);
    std::string number;
    for (pollfd entry{ready[0], POLLIN, 0}; xvfb && ::poll(&entry, 1, 15000) > 0;) {
      char c;
      if (::read(ready[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    ::close(ready[0]);
    if (!xvfb || number.empty()) return ::testing::AssertionFailure() << "Xvfb did not start: " << error;
    name = ":" + number;
    window_manager = ChildProcess::start({.argv = {"openbox", "--sm-disable"},
                                          .env = {"PATH=/usr/bin:/bin", "DISPLAY=" + name},
                                          .stderr_file = logs / "openbox.log"},
                                         &error);
    auto screen = Screen::open(name);
    if (!window_manager || !screen) return ::testing::AssertionFailure() << "openbox did not start: " << error;
    if (!wait_until([&] { return screen->window_manager_running(); }, 15s))
      return ::testing::AssertionFailure() << "openbox did not take over the display";
    return ::testing::AssertionSuccess();
  }
};

TEST(BootPageCamera, EvenRightAfterAClickTheBootPageAsksAndDenyIsNotAllowed) {
  const fs::path scratch = fs::path(LUMORA_E2E_ARTIFACTS) / "BootPageCamera";
  fs::remove_all(scratch);
  fs::create_directories(scratch / "home");
  PrivateDisplay display;
  ASSERT_TRUE(display.start(scratch));
  for (auto [name, value] : std::initializer_list<std::pair<const char*, std::string>>{
           {"DISPLAY", display.name},
           {"GDK_BACKEND", "x11"},
           {"NO_AT_BRIDGE", "1"},
           {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
           {"HOME", (scratch / "home").string()},
           {"XDG_DATA_HOME", (scratch / "home").string()},
           {"XDG_CACHE_HOME", (scratch / "home").string()},
           {"LUMORA_DEV_MOCK_CAPTURE_DEVICES", "1"}})
    ::setenv(name, value.c_str(), 1);

  auto built = host::Host::build();
  ASSERT_TRUE(built) << built.error();
  host::Host& host = **built;
  host.show_main_window();
  host.set_media_policy(window::answer_media_request);

  std::promise<void> boot_ready;
  std::atomic<bool> boot_seen{false};
  host.set_page_loaded_observer([&](std::string_view address) {
    if (!address.starts_with("lumora://") || boot_seen.exchange(true)) return;
    host.run_page_script(kStayOnBootPage, [&](std::optional<std::string>) { boot_ready.set_value(); });
  });

  std::promise<std::optional<std::string>> answer;
  std::shared_future<std::optional<std::string>> result = answer.get_future().share();
  bool prompted = false;
  std::thread person([&] {
    auto quit = [&] { host.services().app->exit(0); };
    if (boot_ready.get_future().wait_for(30s) != std::future_status::ready) return quit();
    // A real click on the boot page, then the page asks for the camera.
    Screen screen = *Screen::open(display.name);
    auto window = screen.find_window("Lumora");
    if (!window) return quit();
    xdotool(display.name, scratch,
            {"mousemove", std::to_string(window->x + window->width / 2), std::to_string(window->y + window->height / 2),
             "click", "1"});
    host::post_to_ui([&] { host.run_page_script(kAskForCamera, [&](std::optional<std::string> r) { answer.set_value(r); }); });
    prompted = wait_until([&] { return !windows_titled(display.name, scratch, kPromptTitle).empty(); }, 20s);
    if (prompted) {
      for (const auto& id : windows_titled(display.name, scratch, kPromptTitle))
        if (xdotool(display.name, scratch, {"windowactivate", "--sync", id})) break;
      xdotool(display.name, scratch, {"key", "Return"});
    }
    result.wait_for(20s);
    quit();
  });
  host.run();
  person.join();

  EXPECT_TRUE(prompted) << "the boot page's request brought up no prompt";
  ASSERT_EQ(result.wait_for(0s), std::future_status::ready) << "the boot page's request never ended";
  EXPECT_EQ(result.get(), std::optional<std::string>("\"NotAllowedError\""));
  (void)built->release();  // as the application does: the host lives until the process ends
}

}  // namespace
}  // namespace lumora::e2e
