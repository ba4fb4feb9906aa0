// The development web application as a user sees it during real uploads: three files picked
// in the native dialog, one finished and two held part-way by a slow service, each row's bar
// filled as far as its percentage says (checked on the screen's pixels), a refused close shown
// as a banner, and then every row complete. The screenshots stay as artefacts; the window's
// class matches the desktop entry.

#include <fstream>
#include <thread>

#include "tests/e2e/desktop_session.h"
#include "tests/e2e/xdo.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;

constexpr Rgb kTrack{32, 35, 42};     // --raised
constexpr Rgb kRunning{99, 102, 241};  // --accent
constexpr Rgb kDone{74, 222, 128};     // --ok
constexpr int kTolerance = 14;
constexpr std::uint64_t kMiB = 1 << 20;

// The WM_CLASS property of the window titled "Lumora", as xprop prints it.
std::optional<std::string> window_class(DesktopSession& session) {
  return run_on_display(session, {"xprop", "-name", "Lumora", "WM_CLASS"});
}

fs::path make_file(const fs::path& folder, const std::string& name, std::uint64_t size) {
  fs::path path = folder / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block(kMiB, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + name.size()) & 0xFF);
  for (std::uint64_t left = size; left > 0;) {
    auto part = std::min<std::uint64_t>(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(part));
    left -= part;
  }
  return fs::canonical(path);
}

const Json* row_named(const Json& rows, const std::string& name) {
  for (const auto& row : rows)
    if (row.value("name", "") == name) return &row;
  return nullptr;
}

// Looks along the middle line of a row's bar: filled up to its percentage in `fill`, the
// track colour after it. The ends are skipped: they are rounded and blended.
void expect_bar(const Image& shot, const WindowGeometry& window, const Json& row, const Rgb& fill) {
  const Json& bar = row["bar"];
  const int left = window.x + static_cast<int>(bar["x"].get<double>() + 0.5);
  const int width = static_cast<int>(bar["width"].get<double>() + 0.5);
  const int y = window.y + static_cast<int>(bar["y"].get<double>() + bar["height"].get<double>() / 2);
  const int percent = row["percent"];
  const int edge = left + width * percent / 100;
  ASSERT_GT(width, 40) << row.dump();
  int wrong_fill = 0, wrong_track = 0;
  for (int x = left + 4; x < left + width - 4; ++x) {
    if (x >= edge - 2 && x <= edge + 2) continue;  // the boundary pixel may blend the two
    Rgb seen = shot.at(x, y);
    if (x < edge && seen.distance(fill) > kTolerance) ++wrong_fill;
    if (x > edge && seen.distance(kTrack) > kTolerance) ++wrong_track;
  }
  EXPECT_EQ(wrong_fill, 0) << "bar of " << row["name"] << " is not filled to " << percent << "%: " << row.dump();
  EXPECT_EQ(wrong_track, 0) << "bar of " << row["name"] << " is filled past " << percent << "%: " << row.dump();
}

TEST(AppView, UploadListShowsEachFileWithItsBarDuringAndAfterRealUploads) {
  fs::path folder = fs::path(LUMORA_E2E_ARTIFACTS) / "app-view-sources";
  fs::remove_all(folder);
  fs::create_directories(folder);
  // 16 MiB chunks: the small file is one chunk and finishes; the others are held after their
  // first chunk, which leaves 16 of 20 MiB (80%) and 16 of 48 MiB (33%).
  const std::vector<std::pair<std::string, std::uint64_t>> files = {
      {"notes.pdf", 3 * kMiB / 2}, {"holiday-video.mp4", 20 * kMiB}, {"project-archive.zip", 48 * kMiB}};
  std::vector<fs::path> paths;
  Json names = Json::array();
  for (const auto& [name, size] : files) {
    paths.push_back(make_file(folder, name, size));
    names.push_back(name);
  }

  DesktopSession session({.scenario = "app_view.js", .params = {{"names", names.dump()}}});
  ASSERT_TRUE(session.start());
  auto ready = session.wait_for_report("the app page", report_of_type("view_ready"), 60s);
  ASSERT_TRUE(ready);
  ASSERT_TRUE((*ready)["connected"].get<bool>()) << ready->dump();
  ASSERT_EQ((*ready)["ratio"], 1) << "pixel positions assume one device pixel per CSS pixel";

  // Every chunk after each held file's first waits long enough to look at the screen.
  const std::vector<std::string> holds = {
      "", R"({"api":"upload_chunk","skip":1,"count":1,"delay_ms":30000})",
      R"({"api":"upload_chunk","skip":1,"count":2,"delay_ms":30000})"};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!holds[i].empty()) {
      ASSERT_TRUE(session.add_fault(holds[i]));
    }
    ASSERT_TRUE(session.signal("pick-" + std::to_string(i)));
    ASSERT_TRUE(pick_in_dialog(session, paths[i])) << paths[i];
    auto picked = session.wait_for_report("the row of " + files[i].first, report_of_type("picked_" + std::to_string(i)), 90s);
    ASSERT_TRUE(picked);
    ASSERT_TRUE((*picked)["shown"].get<bool>()) << picked->dump();
  }

  auto during = session.wait_for_report("the list while uploading", report_of_type("during"), 30s);
  ASSERT_TRUE(during);
  auto window = session.window();
  ASSERT_TRUE(window);
  auto shot = session.screenshot("app-uploading");
  ASSERT_TRUE(shot);
  EXPECT_TRUE((*during)["closeBanner"]["refused"].get<bool>()) << during->dump();
  EXPECT_NE((*during)["closeBanner"]["text"].get<std::string>().find(
                "Lumora is still uploading 2 files. The window stays open until they finish."),
            std::string::npos)
      << during->dump();
  EXPECT_TRUE(session.lumora_running());
  const Json& rows = (*during)["rows"];
  ASSERT_EQ(rows.size(), files.size()) << during->dump();

  const Json* finished = row_named(rows, "notes.pdf");
  ASSERT_TRUE(finished);
  EXPECT_EQ((*finished)["state"], "done");
  EXPECT_EQ((*finished)["stateText"], "Done");
  EXPECT_NE((*finished)["detail"].get<std::string>().find("file id "), std::string::npos) << finished->dump();
  expect_bar(*shot, *window, *finished, kDone);

  for (auto [name, percent] : {std::pair{"holiday-video.mp4", 80}, std::pair{"project-archive.zip", 33}}) {
    const Json* held = row_named(rows, name);
    ASSERT_TRUE(held) << name;
    EXPECT_EQ((*held)["state"], "uploading") << held->dump();
    EXPECT_EQ((*held)["percent"], percent) << held->dump();
    EXPECT_EQ((*held)["stateText"], "Uploading " + std::to_string(percent) + "%") << held->dump();
    EXPECT_TRUE((*held)["cancelShown"].get<bool>()) << held->dump();
    expect_bar(*shot, *window, *held, kRunning);
  }

  // Launchers group the window with the installed entry by this class.
  auto wm_class = window_class(session);
  ASSERT_TRUE(wm_class);
  EXPECT_NE(wm_class->find(R"("app.lumora.desktop", "app.lumora.desktop")"), std::string::npos) << *wm_class;

  auto after = session.wait_for_report("the list after completion", report_of_type("after"), 150s);
  ASSERT_TRUE(after);
  ASSERT_TRUE((*after)["done"].get<bool>()) << after->dump();
  auto final_shot = session.screenshot("app-complete");
  ASSERT_TRUE(final_shot);
  for (const auto& row : (*after)["rows"]) {
    EXPECT_EQ(row["percent"], 100) << row.dump();
    EXPECT_FALSE(row["cancelShown"].get<bool>()) << row.dump();
    EXPECT_NE(row["detail"].get<std::string>().find("file id "), std::string::npos) << row.dump();
    expect_bar(*final_shot, *window, row, kDone);
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace lumora::e2e
