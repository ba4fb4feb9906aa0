// The window and shell rows through the table: state lookup, decoding, and how the window
// module's answers reach the page.
#include <gtest/gtest.h>

#include <future>

#include "commands/fake_window.h"
#include "commands/table.h"
#include "host/testing/recording_url_opener.h"
#include "window/capture_protection.h"

namespace lumora::commands {
namespace {

using RecordingOpener = host::test_support::RecordingUrlOpener;

// Member order matters: services points at opener, and table keeps references to state, services
// and tasks, so it is built last and destroyed first. The four-argument constructor makes the
// single-thread pool serve wait commands too.
struct Fixture {
  StateRegistry state;
  RecordingOpener opener;
  host::Services services{.opener = &opener};
  ThreadPool tasks{1};
  testing::FakeWindow window;
  CommandTable table{window_commands(), state, services, tasks};

  // The window rows run in Handler mode, so the callback has set the promise before handle()
  // returns and may capture it by reference.
  Outcome call(std::string_view name, Json args) {
    std::promise<Outcome> outcome;
    table.handle(name, args, &window, [&](Outcome result) { outcome.set_value(std::move(result)); });
    return outcome.get_future().get();
  }
};

// Unwraps an error that must be an AppError. A success is recorded as a failure and replaced by a
// stand-by value, because error() may not be read on it; a plain-text refusal makes std::get
// throw, which fails the test too.
AppError app_error(const Outcome& outcome) {
  EXPECT_FALSE(outcome);
  if (outcome) return AppError::of(ErrorCode::internal_error);
  return std::get<AppError>(outcome.error());
}

// The state is added after the table was built: the table refers to the registry and looks in it
// at each call, so the second call finds it.
TEST(WindowRows, CaptureProtectionNeedsItsStateAndAnswersEnabledThenSupported) {
  Fixture f;
  auto missing = f.call("set_capture_protection", Json::object({{"enabled", true}}));
  ASSERT_FALSE(missing);
  EXPECT_NE(std::get<std::string>(missing.error()).find("protection"), std::string::npos);

  auto protection = std::make_shared<window::CaptureProtection>();
  f.state.add(protection);
  // The fake window refuses exclusion from capture, as X11 and Wayland do.
  auto on = f.call("set_capture_protection", Json::object({{"enabled", true}}));
  // Asked for true, the fake window's refusal gives enabled false and supported false; asked for
  // false, supported is true. Comparing dumped text pins the key order as well.
  ASSERT_TRUE(on);
  EXPECT_EQ(on->dump(), R"({"enabled":false,"supported":false})");
  auto off = f.call("set_capture_protection", Json::object({{"enabled", false}}));
  ASSERT_TRUE(off);
  EXPECT_EQ(off->dump(), R"({"enabled":false,"supported":true})");
  // A string for a Boolean argument fails in decoding, so the answer is plain text and not an
  // AppError.
  auto untyped = f.call("set_capture_protection", Json::object({{"enabled", "yes"}}));
  EXPECT_TRUE(!untyped && std::holds_alternative<std::string>(untyped.error()));
}

TEST(WindowRows, LinksAndSettingsPagesMapRefusalsAndHandlerFailures) {
  Fixture f;
  EXPECT_EQ(*f.call("open_external", Json::object({{"url", "HTTPS://Example.COM"}})), Json(nullptr));
  EXPECT_EQ(app_error(f.call("open_external", Json::object({{"url", "http://example.com/"}}))),
            AppError::of(ErrorCode::invalid_request));
  EXPECT_EQ(*f.call("open_media_settings", Json::object({{"device", "camera"}})), Json(nullptr));
  // Device names match by exact case: "camera" opens a page, "Camera" is an invalid request.
  EXPECT_EQ(app_error(f.call("open_media_settings", Json::object({{"device", "Camera"}}))),
            AppError::of(ErrorCode::invalid_request));
  // Just the two accepted calls reached the opener, in order, and the link arrived with its scheme
  // and host in lower case and a closing slash.
  EXPECT_EQ(f.opener.opened, (std::vector<std::string>{"https://example.com/", "ms-settings:privacy-webcam"}));

  f.opener.accepts = false;
  const AppError failed = app_error(f.call("open_media_settings", Json::object({{"device", "microphone"}})));
  EXPECT_EQ(failed, AppError::link_open_failed());
  EXPECT_EQ(failed.message, "The link could not be opened.");
  // tel: passes the link check, since the error comes from the failing opener; a refused scheme
  // would give invalid_request, as http did above.
  EXPECT_EQ(app_error(f.call("open_external", Json::object({{"url", "tel:+1"}}))), AppError::link_open_failed());
}

TEST(WindowRows, AWindowDragTheWindowSystemRefusesIsAnInternalError) {
  Fixture f;
  EXPECT_EQ(*f.call("start_window_drag", Json::object()), Json(nullptr));
  f.window.fail = true;
  EXPECT_EQ(app_error(f.call("start_window_drag", Json::object())), AppError::of(ErrorCode::internal_error));
}

}  // namespace
}  // namespace lumora::commands
