// Signed updates end to end: the page forces a check against the development service,
// follows checking -> downloading -> ready, installs, and Lumora ends with status 0 while its
// installer runs detached. Here the installer finds no package service (the test points the
// system bus nowhere), so the person is told in a notification, the package's private folder
// goes, and the same Lumora starts again. A tampered package fails with the download text and
// nothing reaches the disk.


#include "tests/e2e/desktop_session.h"
#include "tests/e2e/lumora_children.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;

// Folders an installer start would leave in the runtime folder.
std::vector<fs::path> update_folders(const fs::path& runtime) {
  std::vector<fs::path> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(runtime, error))
    if (entry.path().filename().string().starts_with("lumora-update-")) found.push_back(entry.path());
  return found;
}

std::vector<std::string> statuses_of(const Json& events) {
  std::vector<std::string> out;
  for (const auto& event : events)
    out.push_back(event["event"] == "update-state" ? event["status"].get<std::string>() : "persist-ui");
  return out;
}

TEST(Updates, ForcedCheckDownloadsWithProgressAndInstallHandsThePackageToTheInstallerThenExitsWithZero) {
  DesktopSession session({.scenario = "update.js",
                          .params = {{"switch", "newer,slow"}, {"install", "yes"}},
                          .set_env = {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/lumora-test-system-bus"}},
                          .record_desktop = true});
  ASSERT_TRUE(session.start());

  auto checked = session.wait_for_report("forced check", report_of_type("update_checked"), 90s);
  ASSERT_TRUE(checked);
  const Json ready = {{"status", "ready"}, {"progress", 100}, {"version", "2.1.0"},
                      {"message", "Faster uploads and a calmer update screen."}};
  const Json& result = (*checked)["result"];
  ASSERT_EQ(result["outcome"], "ok") << checked->dump();
  // When the background loop was already checking, the forced call answers with that busy
  // state and the page waits for the check to settle; either way the state ends ready.
  if (result["value"]["status"] != "checking" && result["value"]["status"] != "downloading") {
    EXPECT_EQ(result["value"], ready);
  }
  EXPECT_EQ((*checked)["status"]["value"], ready) << checked->dump();

  // checking, then downloading with rising progress below 100, then ready at 100.
  const Json& events = (*checked)["events"];
  auto statuses = statuses_of(events);
  auto first_download = std::find(statuses.begin(), statuses.end(), "downloading");
  ASSERT_NE(first_download, statuses.end()) << events.dump();
  ASSERT_NE(first_download, statuses.begin());
  EXPECT_EQ(*(first_download - 1), "checking") << events.dump();
  EXPECT_EQ(statuses.back(), "ready") << events.dump();
  int last = -1, between = 0;
  for (const auto& event : events) {
    if (event["status"] != "downloading") continue;
    int progress = event["progress"].get<int>();
    EXPECT_GE(progress, last) << events.dump();
    EXPECT_LE(progress, 99) << events.dump();
    if (progress > 0) ++between;
    last = progress;
  }
  EXPECT_GE(between, 2) << "the slow download showed no progress: " << events.dump();

  auto persist = session.wait_for_report("persist-ui", report_of_type("update_persist_ui"), 30s);
  ASSERT_TRUE(persist);
  auto order = statuses_of((*persist)["events"]);
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[order.size() - 2], "installing") << (*persist)["events"].dump();
  EXPECT_EQ(order.back(), "persist-ui");

  auto status = session.wait_for_lumora_exit(30s);
  ASSERT_TRUE(status) << "Lumora did not end after starting the installer";
  EXPECT_TRUE(status->exited && status->code == 0) << status->describe();

  // The Lumora started again must not be offered the update once more.
  ASSERT_TRUE(session.offer_update("none"));

  // Without a package service the installer says so in plain words...
  std::optional<Json> notice;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& record : session.desktop_records())
          if (record.value("kind", "") == "notify") notice = record;
        return notice.has_value();
      },
      30s))
      << "no notification came";
  EXPECT_EQ(notice->value("summary", ""), "Lumora was not updated") << notice->dump();
  EXPECT_NE(notice->value("body", "").find("PackageKit"), std::string::npos) << notice->dump();
  // ... leaves nothing of the package behind, and starts Lumora again.
  EXPECT_TRUE(update_folders(session.runtime_folder()).empty()) << "the package's folder was left behind";
  EXPECT_TRUE(wait_until([&] { return !lumora_children().empty(); }, 30s)) << "Lumora was not started again";
}

TEST(Updates, TamperedPackageFailsWithTheDownloadTextAndNothingRunsOrStays) {
  DesktopSession session({.scenario = "update.js", .params = {{"update", "newer,tampered"}}});
  ASSERT_TRUE(session.start());

  auto checked = session.wait_for_report("forced check", report_of_type("update_checked"), 90s);
  ASSERT_TRUE(checked);
  const Json& status = (*checked)["status"];
  ASSERT_EQ(status["outcome"], "ok") << checked->dump();
  // A background check may have reached the package first; either way the state is failed.
  EXPECT_EQ(status["value"]["status"], "failed") << checked->dump();
  EXPECT_EQ(status["value"]["version"], "2.1.0");
  EXPECT_EQ(status["value"]["message"], "The update could not be downloaded or verified. Try again.");
  EXPECT_EQ(statuses_of((*checked)["events"]).back(), "failed") << checked->dump();

  EXPECT_TRUE(session.lumora_running());
  EXPECT_EQ(lumora_children().size(), 1u) << "an installer started another Lumora";
  EXPECT_TRUE(update_folders(session.runtime_folder()).empty()) << "an installer folder was left behind";
}

}  // namespace
}  // namespace lumora::e2e
