// Camera requests in the real web view, with WebKit's mock devices: the service page gets
// the camera at once right after a real click; a request without a click, or from a
// foreign page even after a click, brings up the prompt, and the person's answer is what
// the page gets.

#include <iostream>
#include <thread>

#include "tests/e2e/desktop_session.h"
#include "tests/e2e/xdo.h"

namespace lumora::e2e {
namespace {

constexpr const char* kPromptTitle = "Camera and microphone access";

std::function<bool(const Json&)> media_report(std::string phase) {
  return [phase = std::move(phase)](const Json& data) {
    return data.value("type", "") == "media" && data.value("phase", "") == phase;
  };
}

bool wait_for_prompt(DesktopSession& session) {
  if (wait_until([&] { return !windows_titled(session, kPromptTitle).empty(); }, 30s)) return true;
  ADD_FAILURE() << "no window titled \"" << kPromptTitle << "\" appeared";
  return false;
}

// Answers the prompt with the keyboard: Return takes its default (Deny), Alt+A is Allow.
bool answer_prompt(DesktopSession& session, const std::string& keys) {
  // The window manager may still be mapping the prompt when it is first found, and the X
  // server may still list one it is tearing down: activate whichever one takes it.
  const bool activated = wait_until(
      [&] {
        for (const auto& id : windows_titled(session, kPromptTitle))
          if (xdotool(session, {"windowactivate", "--sync", id})) return true;
        return false;
      },
      10s);
  if (!activated) {
    ADD_FAILURE() << "the prompt could not be activated";
    session.screenshot("prompt-not-activated");
    return false;
  }
  if (!xdotool(session, {"key", "--clearmodifiers", keys})) return false;
  // Answered means gone; the next prompt must not be mistaken for this one.
  if (!wait_until([&] { return windows_titled(session, kPromptTitle).empty(); }, 10s)) {
    ADD_FAILURE() << "the prompt stayed after the answer " << keys;
    return false;
  }
  return true;
}

bool click_window_centre(DesktopSession& session) {
  auto window = session.window();
  if (!window) return false;
  return xdotool(session, {"mousemove", std::to_string(window->x + window->width / 2),
                           std::to_string(window->y + window->height / 2), "click", "1"})
      .has_value();
}

std::function<bool(const Json&)> click_ready(std::string phase) {
  return [phase = std::move(phase)](const Json& data) {
    return data.value("type", "") == "click_ready" && data.value("phase", "") == phase;
  };
}

TEST(CameraAndMicrophone, AClickedServiceRequestNeedsNoPromptOtherRequestsGetThePersonsAnswer) {
  DesktopSession session({.scenario = "media.js",
                          .other_origins = true,
                          .set_env = {{"LUMORA_DEV_MOCK_CAPTURE_DEVICES", "1"}}});
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(session.wait_for_window());

  // The service page asks before anyone touched it: the prompt, and its default is Deny.
  ASSERT_TRUE(wait_for_prompt(session));
  session.screenshot("prompt");
  ASSERT_TRUE(answer_prompt(session, "Return"));
  auto denied = session.wait_for_report("unprompted request denied", media_report("no-click"));
  ASSERT_TRUE(denied);
  EXPECT_EQ((*denied)["result"].value("name", ""), "NotAllowedError") << denied->dump();

  // A real click on the service page: the camera opens with nobody answering anything.
  ASSERT_TRUE(session.signal("after-no-click"));
  ASSERT_TRUE(session.wait_for_report("service page waits for a click", click_ready("click")));
  ASSERT_TRUE(click_window_centre(session));
  auto clicked = session.wait_for_report("request after a click", media_report("click"));
  ASSERT_TRUE(clicked);
  EXPECT_EQ((*clicked)["result"].value("outcome", ""), "stream") << clicked->dump();
  EXPECT_EQ((*clicked)["result"].value("tracks", 0), 1) << clicked->dump();
  EXPECT_TRUE(windows_titled(session, kPromptTitle).empty()) << "a prompt appeared for the clicked service request";

  // A foreign page in the main window: even right after a click, the person decides.
  // Escape closes the prompt, which denies; Alt+A allows.
  ASSERT_TRUE(session.signal("after-click"));
  ASSERT_TRUE(session.wait_for_report("foreign page waits for a click", click_ready("foreign-click-deny")));
  ASSERT_TRUE(click_window_centre(session));
  ASSERT_TRUE(wait_for_prompt(session));
  session.screenshot("foreign-prompt");
  ASSERT_TRUE(answer_prompt(session, "Escape"));
  auto foreign_denied = session.wait_for_report("foreign request denied", media_report("foreign-click-deny"));
  ASSERT_TRUE(foreign_denied);
  EXPECT_EQ((*foreign_denied)["result"].value("name", ""), "NotAllowedError") << foreign_denied->dump();
  EXPECT_NE((*foreign_denied)["page"].value("origin", "").find("foreign.test"), std::string::npos);

  ASSERT_TRUE(session.signal("after-foreign-click-deny"));
  ASSERT_TRUE(session.wait_for_report("second foreign page waits for a click", click_ready("foreign-click-allow")));
  ASSERT_TRUE(click_window_centre(session));
  ASSERT_TRUE(wait_for_prompt(session));
  ASSERT_TRUE(answer_prompt(session, "alt+a"));
  auto foreign_allowed = session.wait_for_report("foreign request allowed", media_report("foreign-click-allow"));
  ASSERT_TRUE(foreign_allowed);
  EXPECT_EQ((*foreign_allowed)["result"].value("outcome", ""), "stream") << foreign_allowed->dump();
}

// The foreign page asks while the main frame is already loading a service address that
// never answers. Whether a request is judged before or after WebKit reports the load is
// WebKit's ordering, so both are accepted: refused at once, or put to the person naming
// the page that is still on screen, who denies it. Never a device without an answer.
TEST(CameraAndMicrophone, AForeignPageLeavingForTheServiceGetsNoMicrophoneWithoutThePersonsAnswer) {
  DesktopSession session({.scenario = "media_navigation.js",
                          .faults = {R"({"path":"/never","delay_ms":120000,"always":true})"},
                          .other_origins = true,
                          .set_env = {{"LUMORA_DEV_MOCK_CAPTURE_DEVICES", "1"}}});
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(session.wait_for_window());

  for (const std::string variant : {"same-task", "5", "50", "300"}) {
    SCOPED_TRACE("asked " + variant);
    auto is_variant = [&](const char* type) {
      return [&, type](const Json& data) { return data.value("type", "") == type && data.value("variant", "") == variant; };
    };
    ASSERT_TRUE(session.wait_for_report("foreign page waits for a click", is_variant("click_ready")));
    ASSERT_TRUE(click_window_centre(session));

    bool prompted = false;
    std::optional<Json> ended;
    const bool reported = wait_until(
        [&] {
          for (const auto& report : session.reports())
            if (is_variant("media_while_leaving")(report)) ended = report;
          if (ended) return true;
          if (!windows_titled(session, kPromptTitle).empty()) {
            prompted = true;
            session.screenshot("prompt-" + variant);
            EXPECT_TRUE(answer_prompt(session, "Return"));
          }
          return false;
        },
        60s);
    ASSERT_TRUE(reported) << "the foreign page never said how its request ended";
    std::cout << "asked " << variant << ": " << (prompted ? "prompted and denied" : "refused without a prompt")
              << ", " << (*ended)["result"].dump() << std::endl;
    EXPECT_EQ((*ended)["result"].value("outcome", ""), "error") << ended->dump();
    EXPECT_NE((*ended)["page"].value("origin", "").find(":8444"), std::string::npos) << ended->dump();
  }
  session.screenshot("after-every-variant");
}

}  // namespace
}  // namespace lumora::e2e
