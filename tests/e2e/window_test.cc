// Window commands from the web application, checked on the real window.

#include <thread>

#include "tests/e2e/desktop_session.h"

namespace lumora::e2e {
namespace {

bool is_ok(const Json& result, bool value) {
  return result.value("outcome", "") == "ok" && result["value"] == value;
}

TEST(WindowCommands, ToggleMaximizeAnswersTrueThenFalseAndCloseWindowEndsWithStatusZero) {
  DesktopSession session({.scenario = "window.js"});
  ASSERT_TRUE(session.start());
  auto normal = session.wait_for_window();
  ASSERT_TRUE(normal);

  auto first = session.wait_for_report("first toggle_maximize", report_of_type("maximize_1"), 40s);
  ASSERT_TRUE(first);
  EXPECT_TRUE(is_ok((*first)["result"], true)) << first->dump();
  // The window manager carries the request out on its own time.
  EXPECT_TRUE(wait_until(
      [&] {
        auto now = session.window();
        return now && now->width > normal->width && now->height > normal->height;
      },
      10s))
      << "the window did not grow";
  std::this_thread::sleep_for(700ms);  // let the page lay itself out at the new size
  session.screenshot("maximized");

  ASSERT_TRUE(session.signal("toggle-again"));
  auto second = session.wait_for_report("second toggle_maximize", report_of_type("maximize_2"));
  ASSERT_TRUE(second);
  EXPECT_TRUE(is_ok((*second)["result"], false)) << second->dump();
  EXPECT_TRUE(wait_until(
      [&] {
        auto now = session.window();
        return now && now->width == normal->width && now->height == normal->height;
      },
      10s))
      << "the window did not return to its size";
  std::this_thread::sleep_for(700ms);
  session.screenshot("restored");

  ASSERT_TRUE(session.signal("close"));
  auto status = session.wait_for_lumora_exit(20s);
  ASSERT_TRUE(status) << "close_window did not end the process";
  EXPECT_TRUE(status->exited && status->code == 0) << status->describe();
}

}  // namespace
}  // namespace lumora::e2e
