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
