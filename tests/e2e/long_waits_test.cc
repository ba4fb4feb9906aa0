// Page calls that wait on a person or the browser (open file dialogs, sign-ins waiting for
// their callback) must not hold the threads uploads run on: with four sign-ins waiting and
// two dialogs open, an upload runs to its end and cancel_uploads_and_exit still ends the
// application, while every one of those calls is still waiting.
#include <fstream>
#include <sstream>

#include "tests/e2e/desktop_session.h"
#include "tests/e2e/xdo.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;

// The desktop's default browser for this run: it takes the sign-in address, notes it, and
// never loads it, so every sign-in waits until its listener's deadline.
void register_silent_browser(const fs::path& data_home, const fs::path& opened_folder) {
  const fs::path applications = data_home / "applications";
  const fs::path config_home = data_home.parent_path().parent_path() / ".config";
  fs::create_directories(applications);
  fs::create_directories(config_home);
  fs::create_directories(opened_folder);
  const fs::path script = data_home / "silent-browser.sh";
  std::ofstream(script) << "#!/bin/sh\necho \"$1\" > '" << opened_folder.string() << "/opened-'$$\n";
  fs::permissions(script, fs::perms::owner_all);
  std::ofstream(applications / "lumora-silent-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Silent Browser\nNoDisplay=true\n"
      << "Exec=" << script.string() << " %u\n"
      << "MimeType=x-scheme-handler/https;x-scheme-handler/http;\n";
  const std::string defaults =
      "[Default Applications]\nx-scheme-handler/https=lumora-silent-browser.desktop\n"
      "x-scheme-handler/http=lumora-silent-browser.desktop\n";
  std::ofstream(config_home / "mimeapps.list") << defaults;
  std::ofstream(applications / "mimeapps.list") << defaults;
}

std::size_t files_in(const fs::path& folder) {
  std::error_code error;
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(folder, error)) count += entry.is_regular_file();
  return count;
}

std::vector<std::string> visible_dialogs(DesktopSession& session) {
  std::vector<std::string> windows;
  auto found = xdotool(session, {"search", "--onlyvisible", "--name", "Select files to upload"});
  if (!found) return windows;
  std::istringstream lines(*found);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) windows.push_back(line);
  return windows;
}

TEST(LongWaits, AnUploadEndsAndTheAppExitsWhileSignInsWaitAndDialogsStayOpen) {
  // Three chunks, each answered after a pause: the upload needs the task executor and the
  // chunk reads several times after the waits began.
  fs::path source = fs::path(LUMORA_E2E_ARTIFACTS) / "long-waits-source.bin";
  fs::create_directories(source.parent_path());
  {
    std::ofstream out(source, std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, '\0');
    for (int mib = 0; mib < 32; ++mib) {
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 13 + mib) & 0xFF);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    out.write("tail", 4);
  }
  source = fs::canonical(source);

  fs::path opened;
  SessionOptions options{.scenario = "long_waits.js"};
  options.faults = {R"({"api":"upload_chunk","delay_ms":1500,"always":true})"};
  options.prepare_data_home = [&opened](const fs::path& data_home) { register_silent_browser(data_home, opened); };
  DesktopSession session(std::move(options));
  opened = session.artifacts() / "browser-opened";
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(session.wait_for_report("page listening", report_of_type("waits_ready"), 60s));

  std::vector<std::string> dialogs;
  ASSERT_TRUE(wait_until([&] { return (dialogs = visible_dialogs(session)).size() == 1; }, 30s))
      << "the open-file dialog did not appear";
  ASSERT_TRUE(xdotool(session, {"windowactivate", "--sync", dialogs.front()}));
  ASSERT_TRUE(xdotool(session, {"key", "--clearmodifiers", "ctrl+l"}));
  ASSERT_TRUE(xdotool(session, {"type", "--delay", "20", source.string()}));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(xdotool(session, {"key", "Return"}));
  auto picked = session.wait_for_report("select_and_upload result", report_of_type("picked"), 30s);
  ASSERT_TRUE(picked);
  ASSERT_EQ((*picked)["result"].value("outcome", ""), "ok") << picked->dump();

  auto ended = session.wait_for_report("upload end", report_of_type("upload_ended"), 90s);
  ASSERT_TRUE(ended);
  // Read at once: the sign-ins' deadline is 30 s after they began.
  const std::size_t browsers = files_in(opened);
  const std::size_t open_dialogs = visible_dialogs(session).size();
  session.screenshot("upload-ended-during-waits");
  const Json& log = (*ended)["log"];
  ASSERT_FALSE(log.empty()) << "the upload did not end";
  EXPECT_EQ(log.front(), "desktop://upload-complete") << log.dump();
  EXPECT_EQ(log.size(), 1u) << "a sign-in or a dialog answered before the upload ended: " << log.dump();
  EXPECT_EQ(browsers, 4u) << "every sign-in had opened the browser and was waiting for it";
  // The window manager's frame may carry a dialog's title as well, so windows are counted
  // at least; their calls still waiting shows in the log above.
  EXPECT_GE(open_dialogs, 2u) << "both dialogs were open";

  ASSERT_TRUE(session.signal("exit"));
  auto exiting = session.wait_for_report("before the exit", report_of_type("exiting"), 30s);
  ASSERT_TRUE(exiting);
  EXPECT_EQ((*exiting)["log"].size(), 1u) << "the waits were still going on: " << (*exiting)["log"].dump();
  auto status = session.wait_for_lumora_exit(20s);
  ASSERT_TRUE(status) << "cancel_uploads_and_exit did not end the process";
  EXPECT_TRUE(status->exited && status->code == 0) << status->describe();
}

}  // namespace
}  // namespace lumora::e2e
