// What reaches the desktop of a page's notifications: plain, short text at a bounded pace,
// and the launcher icon that uploads and downloads share.
#include "desktop/notices.h"

#include <gtest/gtest.h>

namespace lumora::desktop {
namespace {

using namespace std::chrono_literals;

TEST(PageNotices, TextIsPlainOneLineTitleAndShort) {
  struct Case {
    const char* what;
    std::string title, body;
    std::string expected_title, expected_body;
  };
  // In the second row the body keeps its first three line breaks and turns the fourth, and the
  // carriage return, into spaces. In the third row the pair \xc0\xaf yields two replacement
  // characters, one for each byte.
  const Case cases[] = {
      {"markup stays text", "<b>Shared</b> & more", "<i>Ann</i> sent <a href='x'>3</a>", "<b>Shared</b> & more",
       "<i>Ann</i> sent <a href='x'>3</a>"},
      {"a title on one line; a body keeps a few lines", "two\nlines\ttab", "a\nb\nc\nd\ne\rf", "two lines tab",
       "a\nb\nc\nd e f"},
      {"invalid bytes replaced", "bad\xff", "\xc0\xafok", "bad\uFFFD", "\uFFFD\uFFFDok"},
      {"cut with an ellipsis, by characters", std::string(100, 'x'), std::string(300, 'y'),
       std::string(kNoticeTitleCharacters, 'x') + "\u2026", std::string(kNoticeBodyCharacters, 'y') + "\u2026"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(notice_title(c.title), c.expected_title) << c.what;
    EXPECT_EQ(notice_body(c.body), c.expected_body) << c.what;
  }
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\u00e9";
  std::string expected;
  for (std::size_t i = 0; i < kNoticeTitleCharacters; ++i) expected += "\u00e9";
  EXPECT_EQ(notice_title(wide), expected + "\u2026");
}

TEST(PageNotices, AFloodIsFoldedIntoOneNoticeOnceThePaceAllows) {
  const auto start = NoticePacer::TimePoint{} + 1h;
  PageNoticeGate gate;
  int shown = 0;
  std::vector<std::pair<int, std::size_t>> folded;  // when, how many
  // 40 notifications 100 ms apart, and the timer the host arms for the folded one.
  for (int at = 0; at <= 120000; at += 100) {
    // Both calls in a step use one clock value, and the folded count is taken before the next
    // offer. The first offers fill the minute's allowance and the rest of the 40 are counted; the
    // count comes out at 60000 ms, one minute after the notice shown at 0.
    const auto now = start + std::chrono::milliseconds(at);
    if (auto count = gate.take_folded(now)) folded.push_back({at, *count});
    if (at < 4000 && gate.offer(now)) ++shown;
  }
  EXPECT_EQ(shown, static_cast<int>(kPageNoticePace.per_minute));
  ASSERT_EQ(folded.size(), 1u);
  EXPECT_EQ(folded[0], (std::pair<int, std::size_t>{60000, 40 - kPageNoticePace.per_minute}));
  EXPECT_EQ(folded_notice_title(35), "35 more notifications");
  // With nothing left due, the host arms no further timer.
  EXPECT_FALSE(gate.next_due());
}

TEST(Launcher, UploadsAndDownloadsShowAsOne) {
  using P = host::LauncherProgress;
  struct Case {
    std::optional<P> uploads, downloads, expected;
  };
  // One side alone passes through unchanged. Two sides are averaged by their counts: (1.0 * 1 +
  // 0.0 * 3) / 4 = 0.25, over 4 transfers.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {P{0.5, 2}, std::nullopt, P{0.5, 2}},
      {std::nullopt, P{0.25, 1}, P{0.25, 1}},
      {P{1.0, 1}, P{0.0, 3}, P{0.25, 4}},
  };
  for (const auto& c : cases) EXPECT_EQ(combine_launcher_progress(c.uploads, c.downloads), c.expected);
}

}  // namespace
}  // namespace lumora::desktop
