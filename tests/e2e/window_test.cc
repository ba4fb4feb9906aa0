// Window commands from the web application, checked on the real window.

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/e2e/desktop_session.h"
#include "tests/e2e/xdo.h"

namespace lumora::e2e {
namespace {

// The outcome is tested first, so "value" is read from an answer that reports ok and from no
// other; an answer with no "outcome" at all falls back to the empty string and counts as not ok.
bool is_ok(const Json& result, bool value) {
  return result.value("outcome", "") == "ok" && result["value"] == value;
}

// The test and the page take turns: the page reports an answer, the test checks the real window,
// then a signal lets the page go on. `normal` is the yardstick for both size checks: larger in
// both directions after the first toggle, exactly equal after the second.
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
        // The geometry is asked for afresh on every poll, and a moment without a window counts as
        // "not yet" rather than as a failure.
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
  // The answer names the state the toggle leads to, so the second call has to say false, and the
  // size check below confirms it on the window itself.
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
  // Both parts are needed: a process that ended in some other way than by exiting must fail here,
  // whatever its code holds.
  EXPECT_TRUE(status->exited && status->code == 0) << status->describe();
}

TEST(WindowCommands, CaptureProtectionIsUnsupportedOnXAndAPressOnThePageMovesTheWindow) {
  DesktopSession session({.scenario = "window_controls.js"});
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(session.wait_for_window());

  auto controls = session.wait_for_report("capture protection answers", report_of_type("controls"), 40s);
  ASSERT_TRUE(controls);
  // X11 offers no exclusion from capture: "on" is refused; "off" is then already in force.
  EXPECT_EQ((*controls)["protect_on"], (Json{{"outcome", "ok"}, {"value", {{"enabled", false}, {"supported", false}}}}));
  // Neither answer has protection enabled, and both have the outcome "ok"; "supported" is what
  // tells the refused request from the one that was already met.
  EXPECT_EQ((*controls)["protect_off"], (Json{{"outcome", "ok"}, {"value", {{"enabled", false}, {"supported", true}}}}));
  // Without a press the window system has nothing to move the window from.
  EXPECT_EQ((*controls)["drag_without_press"].value("code", ""), "internal_error") << controls->dump();

  // The press must not come before this report, or the page would not yet be waiting for it and no
  // drag would start.
  ASSERT_TRUE(session.wait_for_report("the page waits for a press", report_of_type("drag_ready")));
  auto before = session.window();
  ASSERT_TRUE(before);
  // The press lands 300 pixels in from the left and top edges of the window, so on the page and
  // not on the frame. All later pointer positions are counted from this point.
  const int x = before->x + 300, y = before->y + 300;
  ASSERT_TRUE(xdotool(session, {"mousemove", std::to_string(x), std::to_string(y)}));
  ASSERT_TRUE(xdotool(session, {"mousedown", "1"}));
  // The mouse stays still until the page has its answer, so the whole path below is travelled with
  // the move already begun.
  auto started = session.wait_for_report("start_window_drag from the press", report_of_type("drag"));
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["result"], (Json{{"outcome", "ok"}, {"value", nullptr}}));
  // The person moves the mouse with the button held, in steps, and lets go.
  for (int step = 1; step <= 10; ++step)
    ASSERT_TRUE(xdotool(session, {"mousemove", std::to_string(x + step * 20), std::to_string(y + step * 10)}));
  // The last of the ten steps ended at x + 200, y + 100. A window that follows the pointer keeps
  // its distance to it, so it must have moved by the same 200 and 100 pixels.
  ASSERT_TRUE(xdotool(session, {"mouseup", "1"}));
  // Declared outside the poll so that the failure message can print the last place seen.
  std::optional<WindowGeometry> after;
  EXPECT_TRUE(wait_until(
      [&] {
        after = session.window();
        return after && after->x == before->x + 200 && after->y == before->y + 100;
      },
      10s))
      << "the window moved from (" << before->x << "," << before->y << ") to ("
      << (after ? std::to_string(after->x) + "," + std::to_string(after->y) : std::string("nowhere")) << ")";
  session.screenshot("moved");
}

// A person resizes and moves the window, closes it, and starts Lumora again: it opens as
// they left it. The first start opens at 1280 x 800.
TEST(WindowMemory, SizeAndPlaceAreKeptAcrossStarts) {
  DesktopSession session({});
  ASSERT_TRUE(session.start());
  auto first = session.wait_for_window(60s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width, 1280);
  EXPECT_EQ(first->height, 800);
  auto ids = windows_titled(session, "Lumora");
  // The commands below address ids[0], so there must be exactly one window with this title; with
  // two, the test might resize one and measure the other.
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_TRUE(xdotool(session, {"windowsize", "--sync", ids[0], "1100", "700"}));
  ASSERT_TRUE(xdotool(session, {"windowmove", "--sync", ids[0], "150", "120"}));
  std::optional<WindowGeometry> left;
  ASSERT_TRUE(wait_until(
      [&] {
        left = session.window();
        // The size must be exact, but the place need only differ from the first one, since the
        // frame can shift the inner window away from the requested 150, 120. The real place is
        // read back below.
        return left && left->width == 1100 && left->height == 700 && left->x != first->x;
      },
      10s))
      << "the window manager did not resize and move the window";
  std::this_thread::sleep_for(500ms);  // the person lets go; the window settles
  // Read once more after the pause: these are the numbers the reopened window has to match, and
  // the polled ones may have been taken while the window was still moving.
  left = session.window();
  ASSERT_TRUE(left);
  session.screenshot("left-like-this");

  // The window manager's own close (Alt+F4), as a person closes a window.
  ASSERT_TRUE(xdotool(session, {"windowactivate", "--sync", ids[0]}));
  // The key goes to whichever window has the focus, not to an id, which is why the window is
  // activated first.
  ASSERT_TRUE(xdotool(session, {"key", "--clearmodifiers", "alt+F4"}));
  auto status = session.wait_for_lumora_exit(30s);
  ASSERT_TRUE(status) << "the window did not close";
  EXPECT_TRUE(status->exited && status->code == 0) << status->describe();

  struct stat st {};
  const auto data = session.data_home() / "Lumora";
  std::vector<std::string> names;
  // The names serve the failure message alone: if window.json is absent, it shows what was written
  // in its place.
  for (const auto& entry : std::filesystem::directory_iterator(data)) names.push_back(entry.path().filename());
  ASSERT_EQ(::stat((data / "window.json").c_str(), &st), 0) << "nothing remembered; the data folder holds "
                                                           << ::testing::PrintToString(names);
  // The mask drops the file type and keeps the permission bits together with setuid, setgid and
  // sticky. Equality with 0600 then means read and write for the owner and nothing for anyone
  // else.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The session, and with it the data folder, stays the same, so the new process finds the file
  // the first one left.
  auto again = session.launch_lumora_again("again");
  ASSERT_TRUE(again);
  std::optional<WindowGeometry> reopened;
  EXPECT_TRUE(wait_until(
      [&] {
        reopened = session.window();
        // All four numbers must match exactly. If the title bar were counted when saving but not
        // when opening, the window would come back shifted by its height, and this would show it.
        return reopened && reopened->width == left->width && reopened->height == left->height &&
               reopened->x == left->x && reopened->y == left->y;
      },
      60s))
      << "left at " << left->width << "x" << left->height << "+" << left->x << "+" << left->y << ", reopened "
      << (reopened ? std::to_string(reopened->width) + "x" + std::to_string(reopened->height) + "+" +
                         std::to_string(reopened->x) + "+" + std::to_string(reopened->y)
                   : std::string("not at all"));
  session.screenshot("reopened");
}

// Gives for example "1100x700+150+120". It takes the optional itself, so failure messages can pass
// a polled result without checking it first.
std::string describe(const std::optional<WindowGeometry>& window) {
  if (!window) return "no window";
  return std::to_string(window->width) + "x" + std::to_string(window->height) + "+" + std::to_string(window->x) +
         "+" + std::to_string(window->y);
}

// What the window manager says of the window's state (_NET_WM_STATE), as xprop prints it.
bool marked_maximized(DesktopSession& session, const std::string& id) {
  // Both marks are required, because a window can be maximised in one direction alone. A failed
  // xprop also gives false, so a caller waiting for "not maximised" should check the size as well.
  auto state = run_on_display(session, {"xprop", "-id", id, "_NET_WM_STATE"});
  return state && state->find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos &&
         state->find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
}

// A double click on the title bar, the window manager's own maximise and restore.
::testing::AssertionResult double_click_title_bar(DesktopSession& session, const WindowGeometry& window) {
  // Window coordinates start at the page, below the frame. A window at 150, 120 that is 1100 wide
  // is clicked at x = 150 + 550 = 700 and y = 112, which needs a title bar at least 8 pixels high.
  const int x = window.x + window.width / 2, y = window.y - 8;  // the frame's title bar, above the page
  if (!xdotool(session, {"mousemove", "--sync", std::to_string(x), std::to_string(y)}))
    return ::testing::AssertionFailure() << "cannot move the pointer";
  // One command sends both clicks, 80 ms apart; two separate xdotool runs could lie too far apart
  // to count as a double click.
  if (!xdotool(session, {"click", "--repeat", "2", "--delay", "80", "1"}))
    return ::testing::AssertionFailure() << "cannot click";
  return ::testing::AssertionSuccess();
}

std::optional<Json> read_window_file(const std::filesystem::path& file) {
  // A file that cannot be opened raises no error here: the text stays empty, and parse_json
  // decides whether there is a result.
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = parse_json(text.str());
  if (!parsed) return std::nullopt;
  return *parsed;
}

// Maximised when closed, maximised when opened again; restoring it then gives back the
// size the person had before maximising, which the file kept alongside.
// The service page painted by the `start`th start of Lumora (1 = the first).
::testing::AssertionResult wait_for_service_page(DesktopSession& session, std::size_t start) {
  // The count runs over the whole session, so reports from earlier starts are included and the
  // second start has to bring it to two. This holds as long as one start reports the page once; a
  // second report from the first start would end the later wait too early.
  const bool shown = wait_until(
      [&] {
        std::size_t pages = 0;
        for (const Json& report : session.reports())
          if (report_of_type("app_shown", "/app")(report)) ++pages;
        return pages >= start;
      },
      60s);
  if (shown) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "start " << start << " painted no service page";
}

// The window is first given 1100 x 700, unlike the 1280 x 800 of a first start, so a restore that
// merely fell back to the default size would be noticed.
TEST(WindowMemory, MaximizedIsKeptAcrossStartsAndRestoresToTheSizeBeforeIt) {
  DesktopSession session({.scenario = "window_memory.js"});
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(session.wait_for_window(60s));
  auto ids = windows_titled(session, "Lumora");
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_TRUE(xdotool(session, {"windowsize", "--sync", ids[0], "1100", "700"}));
  std::optional<WindowGeometry> normal;
  ASSERT_TRUE(wait_until(
      [&] {
        normal = session.window();
        return normal && normal->width == 1100 && normal->height == 700;
      },
      10s))
      << "the window manager did not resize the window: " << describe(normal);
  std::this_thread::sleep_for(500ms);  // the window settles
  normal = session.window();
  ASSERT_TRUE(normal);

  ASSERT_TRUE(double_click_title_bar(session, *normal));
  std::optional<WindowGeometry> maximized;
  ASSERT_TRUE(wait_until(
      [&] {
        maximized = session.window();
        // The limits leave room for a title bar on a 1920 x 1080 screen, yet are far above 1100 x
        // 700. The window manager's mark is checked too, since size alone would not tell a
        // maximised window from a large one.
        return maximized && maximized->width > 1800 && maximized->height > 1000 && marked_maximized(session, ids[0]);
      },
      10s))
      << "a double click on the title bar did not maximise the window: " << describe(maximized);
  // The first start must have painted its page before it is closed, or the count of two awaited
  // after the second start could not be reached.
  ASSERT_TRUE(wait_for_service_page(session, 1));
  std::this_thread::sleep_for(500ms);  // let the page lay itself out at the new size
  session.screenshot("maximized");

  ASSERT_TRUE(xdotool(session, {"windowactivate", "--sync", ids[0]}));
  ASSERT_TRUE(xdotool(session, {"key", "--clearmodifiers", "alt+F4"}));
  auto status = session.wait_for_lumora_exit(30s);
  ASSERT_TRUE(status) << "the window did not close";
  EXPECT_TRUE(status->exited && status->code == 0) << status->describe();
  auto file = read_window_file(session.data_home() / "Lumora" / "window.json");
  ASSERT_TRUE(file) << "no readable window.json";
  EXPECT_EQ((*file)["maximized"], true) << file->dump();
  // The size in the file is the one from before maximising, not the one on the screen at closing;
  // without it there would be nothing to restore to.
  EXPECT_EQ((*file)["width"], 1100) << file->dump();
  EXPECT_EQ((*file)["height"], 700) << file->dump();

  auto again = session.launch_lumora_again("again");
  ASSERT_TRUE(again);
  std::optional<WindowGeometry> reopened;
  // The new process has a window with a new id; ids[0] belonged to the one that ended.
  std::vector<std::string> new_ids;
  EXPECT_TRUE(wait_until(
      [&] {
        reopened = session.window();
        new_ids = windows_titled(session, "Lumora");
        // The size test stands before new_ids[0], so the element is read when it exists and not
        // otherwise.
        return reopened && new_ids.size() == 1 && reopened->width == maximized->width &&
               reopened->height == maximized->height && marked_maximized(session, new_ids[0]);
      },
      60s))
      << "maximised at " << describe(maximized) << ", reopened " << describe(reopened);
  EXPECT_TRUE(wait_for_service_page(session, 2));
  session.screenshot("reopened-maximized");
  // The wait above lets the test go on after a failure, so the id used below is secured here.
  ASSERT_EQ(new_ids.size(), 1u);

  ASSERT_TRUE(double_click_title_bar(session, *reopened));
  std::optional<WindowGeometry> restored;
  EXPECT_TRUE(wait_until(
      [&] {
        restored = session.window();
        return restored && restored->width == 1100 && restored->height == 700 &&
               !marked_maximized(session, new_ids[0]);
      },
      10s))
      << "restored to " << describe(restored) << " instead of 1100x700";
  std::this_thread::sleep_for(500ms);
  session.screenshot("restored");
}

// A window file that no window could have written: first a size and place beyond every
// screen, then text that is not JSON. Both times the window opens at the first-start size,
// wholly on the screen.
TEST(WindowMemory, AnAbsurdOrDamagedFileGivesTheFirstStartSize) {
  // Takes the folder as a parameter because it serves twice: before the first start through
  // prepare_data_home, and between the starts with the session's own folder. The second call finds
  // the folder in place and replaces the whole text.
  auto write_window_file = [](const std::filesystem::path& data_home, const std::string& text) {
    const auto folder = data_home / "Lumora";
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    std::ofstream(folder / "window.json", std::ios::binary | std::ios::trunc) << text;
    ::chmod((folder / "window.json").c_str(), 0600);
  };
  DesktopSession session({.prepare_data_home = [&](const std::filesystem::path& data_home) {
    write_window_file(data_home, R"({"width":100000,"height":100000,"x":-40000,"y":90000,"maximized":false})");
  }});
  ASSERT_TRUE(session.start());
  // The right and bottom edges count as well as the corner: on 1920 x 1080, a window of 1280 x 800
  // fits wholly with x from 0 to 640 and y from 0 to 280.
  auto on_screen_at_first_start_size = [](const std::optional<WindowGeometry>& window) {
    return window && window->width == 1280 && window->height == 800 && window->x >= 0 && window->y >= 0 &&
           window->x + window->width <= 1920 && window->y + window->height <= 1080;
  };
  auto first = session.wait_for_window(60s);
  EXPECT_TRUE(on_screen_at_first_start_size(first)) << "the absurd file gave " << describe(first);
  session.screenshot("absurd-file");

  auto ids = windows_titled(session, "Lumora");
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_TRUE(xdotool(session, {"windowactivate", "--sync", ids[0]}));
  ASSERT_TRUE(xdotool(session, {"key", "--clearmodifiers", "alt+F4"}));
  auto status = session.wait_for_lumora_exit(30s);
  ASSERT_TRUE(status) << "the window did not close";

  // Written after the process has ended, since closing the window saves the file and would replace
  // this text. The explicit length of 21 keeps the zero byte and the two bytes behind it; without
  // it the string would stop after the 18 characters before the zero.
  write_window_file(session.data_home(), std::string("{\"width\":1100,\"hei\0\xff\xfe", 21));
  auto again = session.launch_lumora_again("damaged");
  ASSERT_TRUE(again);
  std::optional<WindowGeometry> second;
  EXPECT_TRUE(wait_until(
      [&] {
        second = session.window();
        return on_screen_at_first_start_size(second);
      },
      60s))
      << "the damaged file gave " << describe(second);
  session.screenshot("damaged-file");
}

}  // namespace
}  // namespace lumora::e2e
