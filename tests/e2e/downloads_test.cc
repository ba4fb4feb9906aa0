// Files pages offer for download, seen as a person would: the service page's files land in
// the Downloads folder under their own names, numbered rather than overwritten, each
// announced by a desktop notification; a download that breaks off leaves no partial file
// and says so; a foreign page's download is handed to the default browser, never saved.

#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <set>

#include "tests/e2e/desktop_session.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;

// What the service's download routes send.
std::string service_bytes() {
  std::string body(300 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 31 + 7) & 0xFF);
  return body;
}

// What the page's blob holds.
std::string blob_bytes() {
  std::string body(100000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return body;
}

std::optional<std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.insert(entry.path().filename().string());
  return names;
}

std::string listed(const fs::path& folder) {
  std::string out;
  for (const auto& name : names_in(folder)) out += (out.empty() ? "" : ", ") + name;
  return "[" + out + "]";
}

std::vector<Json> notices(DesktopSession& session) {
  std::vector<Json> out;
  for (auto& record : session.desktop_records())
    if (record.value("kind", "") == "notify") out.push_back(record);
  return out;
}

std::optional<Json> notice_titled(DesktopSession& session, const std::string& summary) {
  std::optional<Json> found;
  wait_until(
      [&] {
        for (auto& notice : notices(session))
          if (notice.value("summary", "") == summary) found = notice;
        return found.has_value();
      },
      patience(30s));
  return found;
}

std::string html_text(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else if (c == '\'') out += "&#39;";
    else out += c;
  }
  return out;
}

// The test display has no notification bubble, so the notification the desktop recorded is
// drawn as a bubble in the desktop's look, with Lumora's icon and the buttons it asked for,
// and kept as <artifacts>/<name>.png.
void render_notice(DesktopSession& session, const Json& notice, const std::string& name) {
  const fs::path icon = fs::path(LUMORA_E2E_SCENARIOS).parent_path().parent_path().parent_path() / "icons/icon.png";
  const fs::path html = session.artifacts() / (name + ".html");
  const fs::path png = session.artifacts() / (name + ".png");
  {
    std::ofstream out(html);
    out << "<!doctype html><meta charset=utf-8><style>"
           "body{margin:0;background:#3d3846;font-family:Cantarell,'DejaVu Sans',sans-serif}"
           ".n{margin:18px;background:#fafafb;border-radius:14px;padding:14px 16px;display:flex;gap:14px;"
           "box-shadow:0 3px 10px #0009}img{width:44px;height:44px}.t{font-weight:bold;color:#241f31}"
           ".b{color:#5e5c64;margin-top:3px;white-space:pre-wrap}.a{display:flex;gap:8px;margin-top:12px}"
           ".a span{background:#ebebed;border-radius:7px;padding:6px 14px;color:#241f31}</style>"
        << "<div class=n><img src='file://" << icon.string() << "'><div><div class=t>"
        << html_text(notice.value("summary", "")) << "</div><div class=b>" << html_text(notice.value("body", ""))
        << "</div><div class=a>";
    const Json& actions = notice["actions"];
    for (std::size_t i = 0; i + 1 < actions.size(); i += 2)
      if (actions[i] != "default") out << "<span>" << html_text(actions[i + 1].get<std::string>()) << "</span>";
    out << "</div></div></div>";
  }
  session.run_in_session({"chromium", "--headless=new", "--no-sandbox", "--hide-scrollbars", "--window-size=480,170",
                          "--screenshot=" + png.string(), "file://" + html.string()});
  EXPECT_TRUE(fs::exists(png)) << "the notification was not drawn";
  std::cout << "notification drawn: " << png.string() << "\n";
}

// The desktop's handler for web addresses, documents and folders: it writes down each
// address it is asked to open.
void install_link_recorder(const fs::path& data_home, const fs::path& record) {
  const fs::path script = data_home / "record-link";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  fs::create_directories(data_home / "applications");
  std::ofstream(data_home / "applications" / "lumora-test-links.desktop")
      << "[Desktop Entry]\nType=Application\nName=Lumora test link handler\nNoDisplay=true\nExec="
      << script.string()
      << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;application/pdf;inode/directory;\n";
  const fs::path config = data_home.parent_path().parent_path() / ".config";
  fs::create_directories(config);
  // Also the desktop's viewer of documents and of folders, for the notification's actions.
  std::ofstream(config / "mimeapps.list") << "[Default Applications]\n"
                                             "x-scheme-handler/https=lumora-test-links.desktop\n"
                                             "x-scheme-handler/http=lumora-test-links.desktop\n"
                                             "application/pdf=lumora-test-links.desktop\n"
                                             "inode/directory=lumora-test-links.desktop\n";
  // The person's Downloads folder is configured but does not exist yet.
  std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
}

TEST(Downloads, LandInTheDownloadsFolderNumberedAnnouncedAndNeverFromAForeignPage) {
  const fs::path record = fs::path(LUMORA_E2E_ARTIFACTS) / "downloads-links.txt";
  fs::remove(record);
  fs::path home;
  DesktopSession session({.scenario = "downloads.js",
                          .other_origins = true,
                          .prepare_data_home =
                              [&](const fs::path& data_home) {
                                home = data_home.parent_path().parent_path();
                                install_link_recorder(data_home, record);
                              },
                          .record_desktop = true});
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(session.wait_for_window());
  ASSERT_TRUE(session.wait_for_report("the page offering files", report_of_type("downloads_ready"), 40s));
  const fs::path downloads = home / "Downloads";

  // The attachment: under its own name, in a Downloads folder made for it, private.
  ASSERT_TRUE(session.signal("first"));
  auto first = notice_titled(session, "report.pdf downloaded");
  ASSERT_TRUE(first) << "no notification for the finished download; Downloads holds " << listed(downloads)
                     << ", the home folder " << listed(home);
  EXPECT_EQ(read_file(downloads / "report.pdf"), service_bytes());
  struct stat folder{};
  ASSERT_EQ(::stat(downloads.c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ((*first)["hints"]["category"], "transfer.complete") << first->dump();
  EXPECT_EQ((*first)["app_name"], "Lumora");
  const Json& actions = (*first)["actions"];
  EXPECT_NE(std::find(actions.begin(), actions.end(), "open-folder"), actions.end()) << first->dump();
  EXPECT_NE(std::find(actions.begin(), actions.end(), "default"), actions.end()) << first->dump();
  session.screenshot("first-download");
  render_notice(session, *first, "download-finished");

  // "Open" hands the file to the desktop's viewer (GIO gives a local file to it as a path).
  const std::string file_address = (downloads / "report.pdf").string();
  ASSERT_TRUE(session.click_notification((*first)["id"].get<std::uint32_t>(), "default"));
  EXPECT_TRUE(wait_until([&] { return read_file(record).value_or("") == file_address + "\n"; }, patience(20s)))
      << "the desktop was asked to open: " << read_file(record).value_or("(nothing)");
  fs::remove(record);

  // The same name again: numbered, the first file untouched.
  ASSERT_TRUE(session.signal("second"));
  auto second = notice_titled(session, "report (1).pdf downloaded");
  ASSERT_TRUE(second);
  EXPECT_EQ(read_file(downloads / "report (1).pdf"), service_bytes());
  EXPECT_EQ(read_file(downloads / "report.pdf"), service_bytes());

  // "Show in Folder" asks the file manager to show that very file, selected.
  ASSERT_TRUE(session.click_notification((*second)["id"].get<std::uint32_t>(), "open-folder"));
  std::optional<Json> shown;
  EXPECT_TRUE(wait_until(
      [&] {
        for (auto& r : session.desktop_records())
          if (r.value("kind", "") == "show_items") shown = r;
        return shown.has_value();
      },
      patience(20s)))
      << "the file manager was not asked to show the file";
  if (shown) {
    EXPECT_EQ((*shown)["uris"], Json::array({"file://" + (downloads / "report%20(1).pdf").string()})) << shown->dump();
  }
  EXPECT_FALSE(read_file(record)) << "opened instead of shown: " << read_file(record).value_or("");

  // A blob the page made.
  ASSERT_TRUE(session.signal("blob"));
  ASSERT_TRUE(notice_titled(session, "notes.bin downloaded"));
  EXPECT_EQ(read_file(downloads / "notes.bin"), blob_bytes());

  // Broken off mid-body: said so, and nothing of it is left.
  ASSERT_TRUE(session.signal("broken"));
  auto broken = notice_titled(session, "broken.bin could not be downloaded");
  ASSERT_TRUE(broken) << "no notification for the broken download";
  EXPECT_EQ((*broken)["hints"]["category"], "transfer.error") << broken->dump();
  render_notice(session, *broken, "download-failed");
  EXPECT_EQ(names_in(downloads), (std::set<std::string>{"report.pdf", "report (1).pdf", "notes.bin"}));

  // The launcher showed the downloads running, and shows nothing once they ended.
  std::vector<Json> launcher;
  for (auto& r : session.desktop_records())
    if (r.value("kind", "") == "launcher") launcher.push_back(r);
  ASSERT_FALSE(launcher.empty()) << "the launcher never heard of the downloads";
  bool running_shown = false;
  for (const auto& update : launcher)
    running_shown = running_shown || update["properties"]["count-visible"] == true;
  EXPECT_TRUE(running_shown);
  EXPECT_EQ(launcher.back()["properties"]["count-visible"], false) << launcher.back().dump();

  // A foreign page's download goes to the default browser; nothing is saved or announced.
  const std::size_t notices_before = notices(session).size();
  ASSERT_TRUE(session.signal("foreign"));
  auto offered = session.wait_for_report("the foreign page's offer", [](const Json& r) {
    return r.value("type", "") == "offered" && r.value("step", "") == "foreign";
  });
  ASSERT_TRUE(offered);
  const std::string address = "https://foreign.test:" + std::to_string(LUMORA_E2E_SERVICE_PORT) +
                              "/test/download/report.pdf";
  EXPECT_TRUE(wait_until([&] { return read_file(record).value_or("") == address + "\n"; }, patience(20s)))
      << "the browser was asked for: " << read_file(record).value_or("(nothing)");
  EXPECT_EQ(names_in(downloads), (std::set<std::string>{"report.pdf", "report (1).pdf", "notes.bin"}));
  EXPECT_EQ(notices(session).size(), notices_before) << notices(session).back().dump();
  // Nothing lands beside the person's own files either.
  for (const auto& name : names_in(home))
    EXPECT_TRUE(name.starts_with(".") || name == "Downloads" || name.starts_with("browser")) << name;
}

}  // namespace
}  // namespace lumora::e2e
