#include "window/capture_protection.h"

#include <gtest/gtest.h>

#include "window/test_window.h"

namespace lumora::window {
namespace {

using testing::RecordingWindow;

struct Step {
  bool window_accepts;
  bool ask;
  CaptureProtectionState answer;
  std::vector<bool> system_calls;  // what the window was asked, in order
};

struct Sequence {
  const char* name;
  std::vector<Step> steps;
};

class CaptureProtectionSequence : public ::testing::TestWithParam<Sequence> {};

TEST_P(CaptureProtectionSequence, AnswersAndSystemCallsFollowTheStoredState) {
  CaptureProtection protection;
  RecordingWindow window;
  int index = 0;
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    window.accepts_capture_exclusion = step.window_accepts;
    window.exclusion_requests.clear();
    EXPECT_EQ(protection.set(window, step.ask), step.answer);
    EXPECT_EQ(window.exclusion_requests, step.system_calls);
    EXPECT_EQ(protection.enabled(), step.answer.enabled);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, CaptureProtectionSequence,
    ::testing::Values(
        // X11 and Wayland: "on" is refused and undone; "off" is then already in force.
        Sequence{"RefusedOnThenOff",
                 {{false, true, {false, false}, {true, false}}, {false, false, {false, true}, {}}}},
        Sequence{"OnTwiceThenOff",
                 {{true, true, {true, true}, {true}}, {true, true, {true, true}, {}}, {true, false, {false, true}, {false}}}},
        Sequence{"OffWhileOffMakesNoCall", {{true, false, {false, true}, {}}}},
        // A refused "off" leaves the value false, so the next "off" makes no call.
        Sequence{"RefusedOffCountsAsOff",
                 {{true, true, {true, true}, {true}},
                  {false, false, {false, false}, {false}},
                  {true, false, {false, true}, {}},
                  {true, true, {true, true}, {true}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CaptureProtectionAtExit, SwitchesTheWindowOffAndStoresFalse) {
  CaptureProtection protection;
  RecordingWindow window;
  ASSERT_EQ(protection.set(window, true), (CaptureProtectionState{true, true}));
  window.exclusion_requests.clear();
  window.accepts_capture_exclusion = false;  // its answer does not matter at exit
  protection.switch_off_for_exit(&window);
  EXPECT_EQ(window.exclusion_requests, std::vector<bool>{false});
  EXPECT_FALSE(protection.enabled());
  // Afterwards "off" is what is in force.
  window.exclusion_requests.clear();
  EXPECT_EQ(protection.set(window, false), (CaptureProtectionState{false, true}));
  EXPECT_TRUE(window.exclusion_requests.empty());
}

TEST(CaptureProtectionAtExit, WithoutAMainWindowNothingChanges) {
  CaptureProtection protection;
  RecordingWindow window;
  ASSERT_TRUE(protection.set(window, true).enabled);
  protection.switch_off_for_exit(nullptr);
  EXPECT_TRUE(protection.enabled());
}

}  // namespace
}  // namespace lumora::window
