// Uploads seen from the desktop: a notification when uploads end while Lumora's window is
// out of sight (one for files that end together, one naming a failure with its message),
// none while the person looks at the window, the window back in front when the notification
// is clicked, and the launcher icon's progress and count while uploads run. A recording
// notification service and dock on the session bus hear what a desktop would.

#include <fstream>
#include <set>

#include "tests/e2e/desktop_session.h"
#include "tests/e2e/xdo.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;

std::vector<Json> records_of_kind(DesktopSession& session, const std::string& kind) {
  std::vector<Json> out;
  for (auto& record : session.desktop_records())
    if (record.value("kind", "") == kind) out.push_back(record);
  return out;
}

std::function<bool(const Json&)> round_report(std::string name) {
  return [name = std::move(name)](const Json& r) { return r.value("type", "") == "round" && r.value("round", "") == name; };
}

// Every upload of the round ended the way `event` names.
void expect_round_ended(const Json& report, std::size_t files, const std::string& event) {
  ASSERT_EQ(report["uploaded"].value("outcome", ""), "ok") << report.dump();
  ASSERT_EQ(report["ended"].size(), files) << report.dump();
  for (const auto& ended : report["ended"]) EXPECT_EQ(ended["event"], event) << ended.dump();
}

TEST(DesktopNotifications, UploadsEndingOutOfSightAreNotifiedAndShownOnTheLauncher) {
  const fs::path folder = fs::path(LUMORA_E2E_ARTIFACTS) / "notify-source";
  fs::remove_all(folder);
  fs::create_directories(folder);
  for (const char* name : {"seen.txt", "a.txt", "b.txt", "c.txt", "report.pdf"})
    std::ofstream(folder / name, std::ios::binary) << "the contents of " << name << "\n";
  const fs::path root = fs::canonical(folder);

  DesktopSession session({.scenario = "notify.js", .record_desktop = true});
  ASSERT_TRUE(session.start());
  auto window = session.wait_for_window();
  ASSERT_TRUE(window);
  ASSERT_TRUE(session.wait_for_report("page listening", report_of_type("notify_ready"), 40s));
  std::vector<fs::path> files;
  for (const char* name : {"seen.txt", "a.txt", "b.txt", "c.txt", "report.pdf"}) files.push_back(root / name);
  ASSERT_TRUE(drag_files(session, files, {window->x + window->width / 2, window->y + window->height / 2}, "drag"));
  ASSERT_TRUE(session.wait_for_report("the drop", report_of_type("dropped")));
  // After a drop GTK also shows a 1x1 window off screen under the application's name: the
  // main window is the one of the main window's size.
  std::string lumora;
  for (const auto& id : windows_titled(session, "Lumora")) {
    auto shell = xdotool(session, {"getwindowgeometry", "--shell", id});
    if (shell && shell->find("WIDTH=" + std::to_string(window->width) + "\n") != std::string::npos &&
        shell->find("HEIGHT=" + std::to_string(window->height) + "\n") != std::string::npos)
      lumora = id;
  }
  ASSERT_FALSE(lumora.empty()) << "no window of the main window's size";
  // The window manager's word on the window (ICCCM WM_STATE): "Normal" or "Iconic".
  auto state_is = [&](const std::string& state) {
    auto answer = run_on_display(session, {"xprop", "-id", lumora, "WM_STATE"});
    return answer && answer->find("window state: " + state) != std::string::npos;
  };

  // In sight: the page shows the upload, the desktop hears of no notification.
  ASSERT_TRUE(xdotool(session, {"windowactivate", "--sync", lumora}));
  ASSERT_TRUE(session.signal("in-sight"));
  auto seen = session.wait_for_report("the upload in sight", round_report("in-sight"), 60s);
  ASSERT_TRUE(seen);
  ASSERT_TRUE((*seen)["focus"].get<bool>()) << "the page never had the focus";
  expect_round_ended(*seen, 1, "desktop://upload-complete");

  // Out of sight: three files whose chunks the service holds for seconds, so that they run
  // together, end close together, and end long after the window lost the focus.
  ASSERT_TRUE(session.add_fault(R"({"api":"upload_chunk","delay_ms":3000,"count":3})"));
  ASSERT_TRUE(xdotool(session, {"windowminimize", "--sync", lumora}));
  ASSERT_TRUE(wait_until([&] { return xdotool(session, {"getactivewindow"}) != lumora + "\n"; }, 20s))
      << "the minimised window kept the focus";
  ASSERT_TRUE(session.signal("out-of-sight"));
  auto unseen = session.wait_for_report("the uploads out of sight", round_report("out-of-sight"), 60s);
  ASSERT_TRUE(unseen);
  expect_round_ended(*unseen, 3, "desktop://upload-complete");
  ASSERT_TRUE(wait_until([&] { return !records_of_kind(session, "notify").empty(); }, 20s))
      << "no notification for the uploads that ended out of sight";

  // A failure with the service's own words.
  ASSERT_TRUE(session.add_fault(
      R"({"api":"upload_status","status":403,"content_type":"application/json","body":"{\"error\":\"The E2E folder is full.\"}"})"));
  ASSERT_TRUE(session.signal("failing"));
  auto failing = session.wait_for_report("the failing upload", round_report("failing"), 60s);
  ASSERT_TRUE(failing);
  expect_round_ended(*failing, 1, "desktop://upload-failed");
  ASSERT_TRUE(wait_until([&] { return records_of_kind(session, "notify").size() >= 2; }, 20s))
      << "no notification for the failed upload";

  // Exactly two: none for the upload that ended in sight.
  auto notices = records_of_kind(session, "notify");
  ASSERT_EQ(notices.size(), 2u) << notices.back().dump();
  EXPECT_EQ(notices[0]["summary"], "3 files uploaded") << notices[0].dump();
  // Named in the order they ended.
  const std::set<std::string> orders = {"a.txt, b.txt and c.txt", "a.txt, c.txt and b.txt", "b.txt, a.txt and c.txt",
                                        "b.txt, c.txt and a.txt", "c.txt, a.txt and b.txt", "c.txt, b.txt and a.txt"};
  EXPECT_TRUE(orders.contains(notices[0].value("body", ""))) << notices[0].dump();
  EXPECT_EQ(notices[0]["hints"]["category"], "transfer.complete");
  EXPECT_EQ(notices[1]["summary"], "report.pdf could not be uploaded") << notices[1].dump();
  EXPECT_EQ(notices[1]["body"], "The E2E folder is full.") << notices[1].dump();
  EXPECT_EQ(notices[1]["hints"]["category"], "transfer.error");
  for (const auto& notice : notices) {
    EXPECT_EQ(notice["app_name"], "Lumora");
    EXPECT_EQ(notice["hints"]["desktop-entry"], "app.lumora.desktop");
    EXPECT_EQ(notice["actions"][0], "default") << "a click on the notification has no action";
    // A file's name and nothing of where it lives (the secret scan covers the native key).
    const std::string text = to_json_text(notice);
    EXPECT_EQ(text.find(root.parent_path().string()), std::string::npos) << text;
  }
  session.screenshot("minimised");

  // The click brings the window back, with the focus.
  ASSERT_TRUE(state_is("Iconic")) << "the window was not minimised";
  ASSERT_TRUE(session.click_notification(notices[1]["id"].get<std::uint32_t>()));
  ASSERT_TRUE(wait_until([&] { return state_is("Normal"); }, 20s))
      << "the window did not come back";
  ASSERT_TRUE(wait_until([&] { return xdotool(session, {"getactivewindow"}) == lumora + "\n"; }, 20s))
      << "the window came back without the focus";
  ASSERT_TRUE(session.signal("clicked"));
  auto clicked = session.wait_for_report("focus after the click", report_of_type("after_click"));
  ASSERT_TRUE(clicked);
  EXPECT_TRUE((*clicked)["focused"].get<bool>());
  session.screenshot("raised");

  // The launcher: every update names the application; the three out of sight showed as
  // three running, and the last update took the progress away.
  auto launcher = records_of_kind(session, "launcher");
  ASSERT_FALSE(launcher.empty());
  bool saw_three = false;
  for (const auto& update : launcher) {
    EXPECT_EQ(update["app_uri"], "application://app.lumora.desktop.desktop") << update.dump();
    EXPECT_EQ(update["sender"], notices[0]["sender"]) << "another program sent it";
    const Json& properties = update["properties"];
    ASSERT_TRUE(properties["progress"].is_number() && properties["count"].is_number()) << update.dump();
    EXPECT_GE(properties["progress"].get<double>(), 0.0);
    EXPECT_LE(properties["progress"].get<double>(), 1.0);
    EXPECT_EQ(properties["progress-visible"], properties["count-visible"]) << update.dump();
    saw_three = saw_three || (properties["count"] == 3 && properties["count-visible"] == true);
  }
  EXPECT_TRUE(saw_three) << "no update showed the three uploads running";
  EXPECT_EQ(launcher.back()["properties"]["count-visible"], false) << launcher.back().dump();
  EXPECT_EQ(launcher.back()["properties"]["progress-visible"], false) << launcher.back().dump();
}

}  // namespace
}  // namespace lumora::e2e
