// The names downloads get: what a page or a service suggests never chooses a folder, hides
// a file or overwrites one.
#include "desktop/download_names.h"

#include <gtest/gtest.h>

#include <set>

namespace lumora::desktop {
namespace {

TEST(DownloadNames, SuggestedNamesAreMadeSafe) {
  struct Case {
    std::string suggested, expected;
  };
  // 300 bytes against a limit of 200: with ".pdf" kept, 196 bytes remain for the stem.
  const std::string long_stem(300, 'a');
  // 150 characters make 300 bytes. The 196 bytes left beside ".txt" hold exactly 98 of them; with
  // "x" in front that cut would split one, so the stem stops at 1 + 194 bytes.
  const std::string long_wide = [] {
    std::string s;
    for (int i = 0; i < 150; ++i) s += "\u00e9";  // two bytes each
    return s;
  }();
  // Separators turn into "_" and only the dots at the very start go, so "../../.bashrc" keeps its
  // inner ones. A control character becomes one space even when it takes two bytes, as C2 85 does.
  // The 20-byte ending of the last case is too long to be kept, so the name is cut as a whole.
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../.bashrc", "_.._.bashrc"},
      {"/etc/passwd", "_etc_passwd"},
      {"..\\windows\\evil.exe", "_windows_evil.exe"},
      {".hidden", "hidden"},
      {"...", "download"},
      {"", "download"},
      {"  spaced  .txt . ", "spaced  .txt"},
      {"line\nbreak\tand\x7f" "del.txt", "line break and del.txt"},
      {"c1\xc2\x85" "control.txt", "c1 control.txt"},
      {"bad\xff" "byte.txt", "bad_byte.txt"},
      {"r\u00e9sum\u00e9.pdf", "r\u00e9sum\u00e9.pdf"},
      {long_stem + ".pdf", std::string(196, 'a') + ".pdf"},
      {long_wide + ".txt", long_wide.substr(0, 196) + ".txt"},
      {"x" + long_wide + ".txt", "x" + long_wide.substr(0, 194) + ".txt"},  // cut between characters, never inside
      {long_stem + ".averyverylongending", std::string(200, 'a')},
  };
  for (const auto& c : cases) {
    const std::string safe = safe_download_name(c.suggested);
    EXPECT_EQ(safe, c.expected) << c.suggested;
    EXPECT_LE(safe.size(), kDownloadNameBytes) << c.suggested;
  }
}

TEST(DownloadNames, ATakenNameIsNumberedBeforeItsEnding) {
  struct Case {
    std::string name;
    std::set<std::string> taken;
    std::optional<std::string> expected;
  };
  std::set<std::string> all_taken;
  // Number 0 is the plain name, so these 1000 entries use up every candidate and nullopt is the
  // only answer left.
  for (unsigned n = 0; n <= 999; ++n) all_taken.insert(numbered_download_name("full.txt", n));
  const Case cases[] = {
      {"report.pdf", {}, "report.pdf"},
      {"report.pdf", {"report.pdf"}, "report (1).pdf"},
      {"report.pdf", {"report.pdf", "report (1).pdf"}, "report (2).pdf"},
      {"notes", {"notes"}, "notes (1)"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
      {"full.txt", all_taken, std::nullopt},
  };
  for (const auto& c : cases) {
    // The set plays the part of the folder, so the test needs no files.
    auto free = free_download_name(c.name, [&](const std::string& candidate) { return c.taken.contains(candidate); });
    EXPECT_EQ(free, c.expected) << c.name << " with " << c.taken.size() << " taken";
  }
}

}  // namespace
}  // namespace lumora::desktop
