// Files dragged from another application onto the window, as a person does it: a GTK
// window offering text/uri-list (the file manager's part) and the mouse, through xdotool,
// carrying them over. The page hears one drop with the canonical paths and uploads them.

#include <fstream>
#include <map>
#include <set>
#include <regex>
#include <thread>

#include "tests/e2e/desktop_session.h"
#include "tests/e2e/xdo.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Point {
  int x, y;
};

// "X=..", "Y=..", "WIDTH=..", "HEIGHT=.." of xdotool getwindowgeometry --shell: the centre.
std::optional<Point> centre_of(DesktopSession& session, const std::string& id) {
  auto shell = xdotool(session, {"getwindowgeometry", "--shell", id});
  if (!shell) return std::nullopt;
  std::map<std::string, int> values;
  std::smatch match;
  std::regex line("([A-Z]+)=(-?[0-9]+)");
  for (auto it = shell->cbegin(); std::regex_search(it, shell->cend(), match, line); it = match.suffix().first)
    values[match[1]] = std::stoi(match[2]);
  if (!values.contains("WIDTH")) return std::nullopt;
  return Point{values["X"] + values["WIDTH"] / 2, values["Y"] + values["HEIGHT"] / 2};
}

// Shows the drag source with `paths` and drags them with the mouse onto `target`.
::testing::AssertionResult drag_files(DesktopSession& session, const std::vector<fs::path>& paths, Point target,
                                      const std::string& name) {
  // The window of the previous drag must be gone, or its id could be taken for the new one.
  if (!wait_until([&] { return windows_titled(session, "Lumora drag source").empty(); }, 10s))
    return ::testing::AssertionFailure() << "an earlier drag source stayed on the display";
  std::vector<std::string> argv = {LUMORA_E2E_DRAG_SOURCE};
  for (const auto& path : paths) argv.push_back(path.string());
  const fs::path ready = session.artifacts() / (name + ".out");
  std::string error;
  auto source = ChildProcess::start({.argv = argv,
                                     .env = {"DISPLAY=" + session.display(), "PATH=/usr/bin:/bin", "NO_AT_BRIDGE=1",
                                             "GDK_BACKEND=x11", "HOME=" + session.artifacts().string()},
                                     .stdout_file = ready,
                                     .stderr_file = session.artifacts() / (name + ".err")},
                                    &error);
  if (!source) return ::testing::AssertionFailure() << "cannot start the drag source: " << error;
  std::optional<Point> from;
  if (!wait_until(
          [&] {
            if (read_bytes(ready).find("ready") == std::string::npos) return false;
            for (const auto& id : windows_titled(session, "Lumora drag source"))
              if ((from = centre_of(session, id))) return true;
            return false;
          },
          15s))
    return ::testing::AssertionFailure() << "the drag source did not show its window";

  auto move = [&](int x, int y) {
    return xdotool(session, {"mousemove", std::to_string(x), std::to_string(y)}).has_value();
  };
  bool moved = move(from->x, from->y) && xdotool(session, {"mousedown", "1"});
  // Past the drag threshold first, then across in steps that leave time for the drop
  // target's answers, as a hand does.
  for (int step = 1; moved && step <= 3; ++step) moved = move(from->x + step * 8, from->y + step * 8);
  constexpr int kSteps = 20;
  for (int step = 1; moved && step <= kSteps; ++step) {
    moved = move(from->x + (target.x - from->x) * step / kSteps, from->y + (target.y - from->y) * step / kSteps);
    std::this_thread::sleep_for(40ms);
  }
  for (int wiggle = 1; moved && wiggle <= 3; ++wiggle) {
    moved = move(target.x + wiggle, target.y);
    std::this_thread::sleep_for(100ms);
  }
  if (!moved || !xdotool(session, {"mouseup", "1"})) return ::testing::AssertionFailure() << "xdotool failed";
  if (!source->wait_for(15s)) return ::testing::AssertionFailure() << "the drag never ended at the source";
  return ::testing::AssertionSuccess();
}

TEST(FileDrops, ThreeFilesBecomeOneDropThatUploadsAFolderAloneIsIgnored) {
  // The files live beside the artifacts so that their canonical paths are stable.
  const fs::path folder = fs::path(LUMORA_E2E_ARTIFACTS) / "drop-source";
  fs::remove_all(folder);
  fs::create_directories(folder / "a folder");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"first.txt", "the first file\n"},
      {"second.bin", std::string("\x00\x01\xff binary\n", 10) + std::string(70000, 'x')},
      {"third note.md", "# third\n"},
      {"marker.txt", "dropped last\n"},
  };
  for (const auto& [name, bytes] : files) std::ofstream(folder / name, std::ios::binary) << bytes;
  fs::create_symlink(folder / "second.bin", folder / "link to second");
  const fs::path root = fs::canonical(folder);

  DesktopSession session({.scenario = "drop.js"});
  ASSERT_TRUE(session.start());
  auto window = session.wait_for_window();
  ASSERT_TRUE(window);
  ASSERT_TRUE(session.wait_for_report("page listening", report_of_type("drop_ready"), 40s));
  const Point target{window->x + window->width / 2, window->y + window->height / 2};

  // Three files, the second through a symbolic link.
  ASSERT_TRUE(drag_files(session, {root / "first.txt", root / "link to second", root / "third note.md"}, target, "drag-1"));
  auto dropped = session.wait_for_report("the first drop", [](const Json& r) {
    return r.value("type", "") == "dropped" && r.value("count", 0) == 1;
  });
  ASSERT_TRUE(dropped);
  const Json& drop = (*dropped)["drop"];
  EXPECT_TRUE(std::regex_match(drop.value("dropId", ""), std::regex("[0-9a-f]{32}"))) << drop.dump();
  EXPECT_EQ(drop["paths"], (Json{(root / "first.txt").string(), (root / "second.bin").string(),
                                 (root / "third note.md").string()}));
  ASSERT_TRUE(drop["position"]["x"].is_number() && drop["position"]["y"].is_number()) << drop.dump();
  EXPECT_NEAR(drop["position"]["x"].get<double>(), window->width / 2.0, 40);
  EXPECT_NEAR(drop["position"]["y"].get<double>(), window->height / 2.0, 40);

  auto uploaded = session.wait_for_report("the dropped files uploaded", report_of_type("uploaded"), 90s);
  ASSERT_TRUE(uploaded);
  ASSERT_EQ((*uploaded)["uploaded"].value("outcome", ""), "ok") << uploaded->dump();
  ASSERT_EQ((*uploaded)["ended"].size(), 3u) << uploaded->dump();
  std::set<std::string> names;
  for (const auto& event : (*uploaded)["ended"]) {
    ASSERT_EQ(event["event"], "desktop://upload-complete") << event.dump();
    const std::string name = event["payload"]["name"];
    names.insert(name);
    const auto stored = session.artifacts() / "service-data" / "files" / event["payload"]["fileId"].get<std::string>();
    EXPECT_TRUE(read_bytes(stored) == read_bytes(root / name)) << name << " arrived changed";
  }
  EXPECT_EQ(names, (std::set<std::string>{"first.txt", "second.bin", "third note.md"}));

  // A folder alone is no drop. The marker file dropped after it shows the page would have
  // heard one: the next drop the page hears is the marker's.
  ASSERT_TRUE(drag_files(session, {root / "a folder"}, target, "drag-2"));
  ASSERT_TRUE(drag_files(session, {root / "marker.txt"}, target, "drag-3"));
  auto next = session.wait_for_report("the drop after the folder", [](const Json& r) {
    return r.value("type", "") == "dropped" && r.value("count", 0) == 2;
  });
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["drop"]["paths"], (Json{(root / "marker.txt").string()})) << next->dump();
  session.screenshot("after-drops");
}

}  // namespace
}  // namespace lumora::e2e
