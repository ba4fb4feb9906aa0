// Uploads end to end: the native open-file dialog driven with the keyboard, progress and
// completion events, the file the service stored, close refused while uploads run, and
// cancel_uploads_and_exit ending the process with status 0.

#include <fstream>

#include "tests/e2e/desktop_session.h"
#include "tests/e2e/xdo.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> member_names(const Json& object) {
  std::vector<std::string> names;
  for (const auto& [name, value] : object.items()) names.push_back(name);
  return names;
}

TEST(Uploads, PickedFileUploadsCloseIsRefusedWhileRunningAndCancelExitsWithZero) {
  // The file lives beside the artifacts so that its canonical path is stable.
  fs::path source = fs::path(LUMORA_E2E_ARTIFACTS) / "upload-source.bin";
  fs::create_directories(source.parent_path());
  {
    std::ofstream out(source, std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, '\0');
    for (int mib = 0; mib < 3; ++mib) {
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 31 + mib * 7) & 0xFF);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    out.write("tail!", 5);
  }
  source = fs::canonical(source);

  DesktopSession session({.scenario = "upload.js", .params = {{"path", source.string()}}});
  ASSERT_TRUE(session.start());
  auto ready = session.wait_for_report("upload page listening", report_of_type("upload_ready"), 60s);
  ASSERT_TRUE(ready);

  // The native dialog: wait for it, then type the path as a person would.
  std::string dialog;
  ASSERT_TRUE(wait_until(
      [&] {
        auto found = xdotool(session, {"search", "--onlyvisible", "--name", "Select files to upload"});
        if (!found || found->empty()) return false;
        dialog = found->substr(0, found->find('\n'));
        return true;
      },
      30s))
      << "the open-file dialog did not appear";
  session.screenshot("dialog");
  ASSERT_TRUE(xdotool(session, {"windowactivate", "--sync", dialog}));
  ASSERT_TRUE(xdotool(session, {"key", "--clearmodifiers", "ctrl+l"}));
  ASSERT_TRUE(xdotool(session, {"type", "--delay", "20", source.string()}));
  std::this_thread::sleep_for(500ms);
  session.screenshot("dialog-typed");
  ASSERT_TRUE(xdotool(session, {"key", "Return"}));

  auto picked = session.wait_for_report("select_and_upload result", report_of_type("picked"), 30s);
  ASSERT_TRUE(picked);
  const Json& result = (*picked)["result"];
  ASSERT_EQ(result.value("outcome", ""), "ok") << picked->dump();
  ASSERT_EQ(result["value"].size(), 1u) << picked->dump();
  const std::string queue_id = result["value"][0];

  auto first = session.wait_for_report("first upload", report_of_type("first_upload"), 90s);
  ASSERT_TRUE(first);
  std::optional<Json> complete;
  int progress_events = 0;
  bool saw_hundred = false;
  std::string upload_id;
  // Payload members arrive in the order the page reads them, which is the order they were
  // written in (the report keeps member order).
  const std::vector<std::string> progress_members = {"queueId", "uploadId", "name", "percent", "bytesSent", "totalBytes"};
  for (const auto& event : (*first)["received"]) {
    const Json& payload = event["payload"];
    if (payload.value("queueId", "") != queue_id) continue;
    if (event["event"] == "desktop://upload-progress") {
      ++progress_events;
      EXPECT_EQ(member_names(payload), progress_members) << payload.dump();
      if (upload_id.empty()) upload_id = payload.value("uploadId", "");
      EXPECT_EQ(payload["uploadId"], upload_id) << "one upload id for the whole upload";
      EXPECT_EQ(payload["name"], "upload-source.bin");
      EXPECT_EQ(payload["totalBytes"], fs::file_size(source));
      EXPECT_LE(payload["bytesSent"].get<std::uint64_t>(), fs::file_size(source));
      EXPECT_LE(payload["percent"].get<int>(), 100);
      saw_hundred = saw_hundred || (payload["percent"] == 100 && payload["bytesSent"] == fs::file_size(source));
    }
    if (event["event"] == "desktop://upload-complete") complete = payload;
  }
  ASSERT_TRUE(complete) << first->dump();
  EXPECT_GE(progress_events, 2);
  EXPECT_TRUE(saw_hundred) << first->dump();
  EXPECT_EQ(member_names(*complete), (std::vector<std::string>{"queueId", "uploadId", "name", "fileId"}));
  EXPECT_TRUE(upload_id.starts_with("nat_") && upload_id.size() == 28) << upload_id;
  EXPECT_EQ((*complete)["uploadId"], upload_id);
  EXPECT_EQ((*complete)["name"], "upload-source.bin");
  ASSERT_TRUE((*complete)["fileId"].is_string());
  auto stored = read_bytes(session.artifacts() / "service-data" / "files" / (*complete)["fileId"].get<std::string>());
  ASSERT_TRUE(stored) << "the service stored no file";
  EXPECT_TRUE(*stored == *read_bytes(source)) << "the stored file differs from the source";

  // Now a slow service: every chunk answer takes a minute, so the next upload keeps running.
  ASSERT_TRUE(session.add_fault(R"({"api":"upload_chunk","delay_ms":60000,"always":true})"));
  ASSERT_TRUE(session.signal("slow-service"));
  auto attempt = session.wait_for_report("close attempt", report_of_type("close_attempt"), 30s);
  ASSERT_TRUE(attempt);
  EXPECT_EQ((*attempt)["again"].value("outcome", ""), "ok") << attempt->dump();
  EXPECT_EQ((*attempt)["count"]["value"], 3) << attempt->dump();  // one native upload + two the page runs
  ASSERT_EQ((*attempt)["blocked"].size(), 1u) << attempt->dump();
  EXPECT_EQ((*attempt)["blocked"][0]["payload"], (Json{{"activeUploads", 3}}));
  EXPECT_TRUE(session.lumora_running());
  session.screenshot("close-refused");

  ASSERT_TRUE(session.signal("exit"));
  auto status = session.wait_for_lumora_exit(20s);
  ASSERT_TRUE(status) << "cancel_uploads_and_exit did not end the process";
  EXPECT_TRUE(status->exited && status->code == 0) << status->describe();
}

}  // namespace
}  // namespace lumora::e2e
