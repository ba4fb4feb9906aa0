// /app's own controls, clicked in the real window as a person would, and what the page
// then shows: the capture-protection switch, a help link handed to the desktop's browser,
// "Sign in with browser" through a real browser round trip, and the update banner from
// its progress to Install, after which the installer runs and Lumora is gone. The page
// only says where its controls are and what its texts read; screenshots stay as artefacts.

#include <thread>

#include "tests/e2e/desktop_session.h"
#include "tests/e2e/lumora_children.h"
#include "tests/e2e/test_browser.h"
#include "tests/e2e/xdo.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;

// A click in the middle of a box the page reported (CSS pixels of the viewport, which at
// scale 1 are the window's client pixels).
::testing::AssertionResult click(DesktopSession& session, const Json& box, const std::string& what) {
  auto window = session.window();
  if (!window) return ::testing::AssertionFailure() << "no Lumora window to click " << what << " in";
  if (!box.is_object()) return ::testing::AssertionFailure() << "the page gave no box for " << what;
  const int x = window->x + static_cast<int>(box["x"].get<double>() + box["width"].get<double>() / 2);
  const int y = window->y + static_cast<int>(box["y"].get<double>() + box["height"].get<double>() / 2);
  if (!xdotool(session, {"mousemove", std::to_string(x), std::to_string(y), "click", "1"}))
    return ::testing::AssertionFailure() << "xdotool could not click " << what;
  return ::testing::AssertionSuccess();
}

std::function<bool(const Json&)> widgets(bool signed_in) {
  return [signed_in](const Json& data) {
    return data.value("type", "") == "widgets" && data.value("signed_in", !signed_in) == signed_in;
  };
}

std::function<bool(const Json&)> text_of(std::string id, std::function<bool(const Json&)> shows) {
  return [id = std::move(id), shows = std::move(shows)](const Json& data) {
    return data.value("type", "") == "widget_text" && data.value("id", "") == id && shows(data);
  };
}

std::string text_in(const Json& widgets_report, const std::string& id) {
  for (const auto& text : widgets_report["texts"])
    if (text.value("id", "") == id) return text.value("text", "");
  return "";
}

// Where the controls of one /app page are now, asked of the page itself.
class Controls {
 public:
  Controls(DesktopSession& session, std::string page) : session_(session), page_(std::move(page)) {}
  std::optional<Json> where() {
    const int n = ++asked_;
    if (!session_.signal("where-" + page_ + "-" + std::to_string(n))) return std::nullopt;
    auto report = session_.wait_for_report("where the controls are", [&](const Json& data) {
      return data.value("type", "") == "where" && data.value("which", "") == page_ && data.value("n", 0) == n;
    });
    if (!report) return std::nullopt;
    return (*report)["boxes"];
  }
  ::testing::AssertionResult click(const std::string& control) {
    auto boxes = where();
    if (!boxes) return ::testing::AssertionFailure() << "the page did not say where its controls are";
    return e2e::click(session_, (*boxes)[control], control);
  }

 private:
  DesktopSession& session_;
  std::string page_;
  int asked_ = 0;
};

std::function<bool(const Json&)> on_page(bool adopted, std::function<bool(const Json&)> match) {
  return [adopted, match = std::move(match)](const Json& data) {
    const bool is_adopted = data.contains("page") && data["page"].is_object() &&
                            data["page"].value("href", "").find("signed_in=1") != std::string::npos;
    return is_adopted == adopted && match(data);
  };
}

auto install_shown = text_of("update-install", [](const Json& d) { return !d.value("hidden", true); });

TEST(AppWidgets, CaptureSwitchHelpLinkSignInAndUpdateBannerByClicks) {
  fs::path artifacts;
  DesktopSession session({.scenario = "app_widgets.js",
                          .params = {{"update", "newer,slow,held"}},
                          .set_env = {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/lumora-test-system-bus"}},
                          .prepare_data_home = [&](const fs::path& data) { register_test_browser(data, artifacts); }});
  artifacts = session.artifacts();
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(session.wait_for_window());
  ASSERT_TRUE(session.wait_for_report("/app's controls", widgets(false), 60s));

  // The update the background check found: its progress in the banner (the service holds
  // the package after its first piece, however long the page took to load), then Install.
  auto downloading = session.wait_for_report(
      "the banner's download progress",
      text_of("update-text", [](const Json& d) { return d.value("text", "").starts_with("Downloading Lumora 2.1.0"); }),
      90s);
  ASSERT_TRUE(downloading);
  session.screenshot("update-downloading");
  ASSERT_TRUE(session.offer_update("newer,slow"));
  ASSERT_TRUE(session.wait_for_report("Install in the banner", on_page(false, install_shown), 120s));
  Controls first(session, "first");

  // The switch: this desktop cannot hide windows from capture, and the page says so.
  ASSERT_TRUE(first.click("capture"));
  auto note = session.wait_for_report(
      "the capture note", text_of("capture-note", [](const Json& d) { return !d.value("text", "").empty(); }));
  ASSERT_TRUE(note);
  EXPECT_EQ(note->value("text", ""), "This system cannot hide windows from screen capture.");
  session.screenshot("capture-switch");

  // The help link leaves for the desktop's browser, exactly as written.
  ASSERT_TRUE(first.click("help"));
  const std::string help = "https://example.com/lumora/help";
  EXPECT_TRUE(wait_until(
      [&] {
        auto launched = browser_addresses(artifacts);
        return std::find(launched.begin(), launched.end(), help) != launched.end();
      },
      30s))
      << "the browser was not launched with " << help;

  // Sign in: the browser signs in, the window adopts the session, and the badge says so.
  ASSERT_TRUE(first.click("sign_in"));
  auto adopted = session.wait_for_report("/app on the adopted session", widgets(true), 120s);
  ASSERT_TRUE(adopted);
  EXPECT_EQ(text_in(*adopted, "auth-state"), "Signed in") << adopted->dump();

  // The adopted page shows the waiting update again; Install ends Lumora and runs the
  // installer.
  ASSERT_TRUE(session.wait_for_report("Install on the adopted page", on_page(true, install_shown), 60s));
  session.screenshot("signed-in-update-ready");
  Controls second(session, "adopted");
  ASSERT_TRUE(second.click("install"));

  auto status = session.wait_for_lumora_exit(60s);
  ASSERT_TRUE(status) << "Lumora did not end after Install";
  EXPECT_TRUE(status->exited && status->code == 0) << status->describe();
  EXPECT_FALSE(session.any_lumora_window());
  // The installer (which finds no package service here) starts Lumora again.
  ASSERT_TRUE(session.offer_update("none"));
  EXPECT_TRUE(wait_until([&] { return !lumora_children().empty(); }, 30s)) << "Lumora was not started again";
}

}  // namespace
}  // namespace lumora::e2e
