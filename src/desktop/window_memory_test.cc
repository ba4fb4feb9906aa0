/*
 * Checks how a stored window record turns into the size, position and state the window opens with.
 * Table rows run the text through read_window_memory() and hand the result straight to
 * place_window(), so a refused record and an absent one end alike at the first-start placement.
 * All rows share one fixed pair of monitors, whose work areas decide whether a position is kept
 * and how far a size shrinks. Separate tests cover the round trip through the writer and a host
 * that reports no monitors.
 */
#include "desktop/window_memory.h"

#include <gtest/gtest.h>

namespace lumora::desktop {
namespace {

// One monitor of 1920 x 1080 with a 30-pixel panel on top, and one of 1280 x 1024 to its right.
const std::vector<Area> kMonitors = {{0, 30, 1920, 1050}, {1920, 0, 1280, 1024}};
// Written as literal numbers, so a change of the configured first-start size shows up here as a
// failure.
const WindowPlacement kFirstStart{1280, 800, std::nullopt, false};

// The name becomes the last part of the generated test's name, so it must be unique in the table
// and hold only letters, digits and underscores.
struct Case {
  const char* name;
  std::string file;
  WindowPlacement expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// without it a failure would print the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class WindowMemoryReading : public ::testing::TestWithParam<Case> {};

TEST_P(WindowMemoryReading, OpensAsLeftOrAtTheFirstStartSize) {
  const Case& c = GetParam();
  EXPECT_EQ(place_window(read_window_memory(c.file), kMonitors), c.expected);
}

// A position survives when 100 pixels of the top edge and 40 pixels of height lie in one work
// area. At x = -1050 a width of 1100 ends at 50, so only 50 pixels show; y = 10 is above the first
// area's top at 30; y = 1070 needs 1110 but that area ends at 1080. Sizes are capped by the
// monitor holding the window, or by the first one when centred: 3000 x 2000 becomes 1920 x 1050.
INSTANTIATE_TEST_SUITE_P(
    Table, WindowMemoryReading,
    ::testing::Values(
        // Good files.
        Case{"Good", R"({"width":1100,"height":700,"x":150,"y":120,"maximized":false})",
             {1100, 700, Point{150, 120}, false}},
        Case{"GoodOnTheSecondMonitor", R"({"width":1000,"height":700,"x":2000,"y":10,"maximized":false})",
             {1000, 700, Point{2000, 10}, false}},
        Case{"MaximizedKeepsTheSizeToRestoreTo", R"({"width":1000,"height":650,"x":40,"y":60,"maximized":true})",
             {1000, 650, Point{40, 60}, true}},
        Case{"NoPositionWhereTheWindowSystemGivesNone", R"({"width":1000,"height":650,"maximized":false})",
             {1000, 650, std::nullopt, false}},
        Case{"TheMinimumSize", R"({"width":960,"height":620,"maximized":false})", {960, 620, std::nullopt, false}},
        // Damaged files.
        Case{"Empty", "", kFirstStart},
        Case{"CutShort", R"({"width":1100,"height":70)", kFirstStart},
        Case{"NotAnObject", "[1100,700]", kFirstStart},
        Case{"SizeAsText", R"({"width":"1100","height":700,"maximized":false})", kFirstStart},
        Case{"FractionalSize", R"({"width":1100.5,"height":700,"maximized":false})", kFirstStart},
        Case{"MaximizedMissing", R"({"width":1100,"height":700})", kFirstStart},
        Case{"OnlyOneCoordinate", R"({"width":1100,"height":700,"x":10,"maximized":false})", kFirstStart},
        Case{"RepeatedMember", R"({"width":1100,"width":1200,"height":700,"maximized":false})", kFirstStart},
        Case{"LargerThanAnyWindowFile", std::string(kWindowMemoryMaxBytes + 1, ' ') + "{}", kFirstStart},
        // Absurd values.
        Case{"Zero", R"({"width":0,"height":0,"maximized":false})", kFirstStart},
        Case{"Negative", R"({"width":-1280,"height":800,"maximized":false})", kFirstStart},
        Case{"BelowTheMinimum", R"({"width":959,"height":800,"maximized":false})", kFirstStart},
        Case{"Huge", R"({"width":100000,"height":800,"maximized":false})", kFirstStart},
        Case{"PastSixtyFourBits", R"({"width":1e400,"height":800,"maximized":false})", kFirstStart},
        Case{"PositionNoScreenCanAddress", R"({"width":1100,"height":700,"x":40000,"y":0,"maximized":false})",
             kFirstStart},
        // Off every screen: the size stays, the window is centred.
        Case{"FarRight", R"({"width":1100,"height":700,"x":5000,"y":100,"maximized":false})",
             {1100, 700, std::nullopt, false}},
        Case{"AboveTheTop", R"({"width":1100,"height":700,"x":100,"y":-300,"maximized":false})",
             {1100, 700, std::nullopt, false}},
        Case{"UnderThePanel", R"({"width":1100,"height":700,"x":100,"y":10,"maximized":false})",
             {1100, 700, std::nullopt, false}},
        Case{"OnlyAFewPixelsShowing", R"({"width":1100,"height":700,"x":-1050,"y":100,"maximized":false})",
             {1100, 700, std::nullopt, false}},
        Case{"BelowTheBottom", R"({"width":1100,"height":700,"x":100,"y":1070,"maximized":false})",
             {1100, 700, std::nullopt, false}},
        // Larger than the monitor it opens on now: shrunk to it.
        Case{"LeftOnALargerMonitor", R"({"width":3000,"height":2000,"x":0,"y":30,"maximized":false})",
             {1920, 1050, Point{0, 30}, false}},
        Case{"LargerAndCentred", R"({"width":3000,"height":2000,"maximized":false})",
             {1920, 1050, std::nullopt, false}}),
    [](const auto& info) { return std::string(info.param.name); });

// The first window has a negative coordinate, which is valid down to -32767; the second has no
// position, so neither x nor y is written, and the reader accepts both missing but not one.
TEST(WindowMemory, WhatIsWrittenReadsBackTheSame) {
  for (const RememberedWindow& window :
       {RememberedWindow{1100, 700, Point{-20, 35}, false}, RememberedWindow{1280, 800, std::nullopt, true}}) {
    EXPECT_EQ(read_window_memory(write_window_memory(window)), window) << write_window_memory(window);
  }
}

TEST(WindowMemory, WithoutKnownMonitorsTheSizeIsKeptAndTheWindowCentred) {
  auto remembered = read_window_memory(R"({"width":3000,"height":2000,"x":5000,"y":100,"maximized":false})");
  ASSERT_TRUE(remembered);
  // An empty list means no area can hold the title bar, so the position is dropped, and there is
  // no monitor to shrink to, so 3000 x 2000 stays.
  EXPECT_EQ(place_window(remembered, {}), (WindowPlacement{3000, 2000, std::nullopt, false}));
  EXPECT_EQ(place_window(std::nullopt, {}), kFirstStart);
}

}  // namespace
}  // namespace lumora::desktop
