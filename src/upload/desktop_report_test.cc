// The notifications and launcher updates that uploads make, driven with a clock the test
// moves: which ends share a notice, when it goes out, what it says, and how often the
// launcher hears of progress.
#include "upload/desktop_report.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace lumora::upload {
namespace {

using namespace std::chrono_literals;
using TimePoint = DesktopReport::TimePoint;

const std::string kNetwork = "Upload paused because the connection was lost. You can resume it.";

// A report run over a timeline in milliseconds. Between events it takes whatever falls due,
// at the time the reporter's timer would wake for it.
class Timeline {
 public:
  explicit Timeline(DesktopReportTiming timing = {}) : report_(timing) {}

  struct Notice {
    int at;
    std::string title, body;
    bool problem;
    bool operator==(const Notice&) const = default;
  };
  struct Launcher {
    int at;
    int percent;  // -1: cleared
    std::uint64_t count;
    bool operator==(const Launcher&) const = default;
  };

  void started(int at, const std::string& id, std::uint64_t total) {
    event(at, [&](TimePoint now) { report_.started(id, 0, total, now); });
  }
  void progressed(int at, const std::string& id, std::uint64_t sent, std::uint64_t total) {
    event(at, [&](TimePoint now) { report_.progressed(id, sent, total, now); });
  }
  void completed(int at, const std::string& id) {
    event(at, [&](TimePoint now) { report_.completed(id, id, focused, now); });
  }
  void failed(int at, const std::string& id, const std::string& message) {
    event(at, [&](TimePoint now) {
      report_.failed(id, id, message, focused, now);
      // Counted as the failure happens, not before event runs: a notice that falls due up to `at`
      // goes out first and must record a count without this one.
      ++failures_fed_;
    });
  }
  void cancelled(int at, const std::string& id) {
    event(at, [&](TimePoint now) { report_.cancelled(id, now); });
  }
  // Everything that falls due up to `until`.
  void run(int until) {
    for (int guard = 0; guard < 10000; ++guard) {
      auto next = report_.next_due();
      if (!next) break;
      // A due time already behind the clock is taken now, so run never moves time backwards; the
      // division cuts to whole milliseconds.
      int at = std::max(clock_, static_cast<int>((*next - start_) / 1ms));
      // What is due exactly at `until` is still taken. As event calls run first, a notice due at
      // 2100 goes out before an end at 2100 could join it.
      if (at > until) break;
      take(at);
    }
    clock_ = std::max(clock_, until);
  }

  // Read at two moments: when an upload ends, and whenever something is taken. Setting it
  // therefore also affects what falls due on the way to the next event.
  bool focused = false;
  std::vector<Notice> notices;
  std::vector<int> failures_fed_by_notice;  // how many failures had happened when each notice went out
  std::vector<Launcher> launcher;

 private:
  TimePoint time(int at) const { return start_ + std::chrono::milliseconds(at); }
  void event(int at, const std::function<void(TimePoint)>& happen) {
    // First what falls due up to the event, each at its own time. Events must come in time order,
    // since take sets clock_ to whatever it is given.
    run(at);
    happen(time(at));
    take(at);  // as the reporter settles right after every event
  }
  void take(int at) {
    clock_ = at;
    auto due = report_.take_due(time(at), focused);
    if (due.notice) {
      notices.push_back({at, due.notice->title, due.notice->body, due.notice->problem});
      failures_fed_by_notice.push_back(failures_fed_);
    }
    if (due.launcher) {
      const auto& progress = due.launcher->progress;
      // The fraction arrives already cut to whole percents: 495 of 2000 bytes is 24.75 %, and the
      // launcher test expects 24, not 25. Rounding here only takes out floating-point error, as
      // 0.29 * 100 can fall just under 29.
      launcher.push_back({at, progress ? static_cast<int>(std::lround(progress->fraction * 100)) : -1,
                          progress ? progress->count : 0});
    }
  }

  DesktopReport report_;
  const TimePoint start_ = TimePoint{} + 1h;
  int clock_ = 0;
  int failures_fed_ = 0;
};

// The number of failed files a notice's title names.
int failures_named(const std::string& title) {
  // The plural is tried first, as it also ends like the singular. "4 files could not be uploaded"
  // gives 4, "f0 could not be uploaded" gives 1, a title without failures 0.
  const std::string many = " files could not be uploaded";
  if (title.size() > many.size() && title.ends_with(many)) return std::stoi(title);
  return title.ends_with(" could not be uploaded") ? 1 : 0;
}

TEST(DesktopReport, UploadsThatEndCloseTogetherShareOneNotice) {
  struct Case {
    const char* what;
    std::function<void(Timeline&)> play;
    std::vector<Timeline::Notice> expected;
  };
  const Case cases[] = {
      {"three end while a fourth runs: one notice once two seconds pass without another end",
       [](Timeline& t) {
         for (auto id : {"a.txt", "b.txt", "c.txt", "d.txt"}) t.started(0, id, 10);
         t.completed(100, "a.txt");
         t.completed(600, "b.txt");
         t.completed(1100, "c.txt");
         // c.txt's end at 1100 plus two quiet seconds gives 3100. d.txt leaves nothing running, so
         // its notice does not wait until 11000.
         t.completed(9000, "d.txt");
       },
       {{3100, "3 files uploaded", "a.txt, b.txt and c.txt", false}, {9000, "d.txt uploaded", "", false}}},
      {"the last running upload ends: the notice goes out at once",
       [](Timeline& t) {
         t.started(0, "a.txt", 10);
         t.started(0, "b.txt", 10);
         t.completed(100, "a.txt");
         t.completed(200, "b.txt");
       },
       {{200, "2 files uploaded", "a.txt and b.txt", false}}},
      {"ends that keep coming closer than two seconds: out ten seconds after the first",
       [](Timeline& t) {
         t.started(0, "running.bin", 10);
         for (int i = 0; i < 9; ++i) t.started(0, "f" + std::to_string(i), 10);
         // Ends at 1000, 2500 and so on to 13000, while running.bin keeps the batch open. After
         // the seventh, at 10000, quiet would be reached at 12000, but the hold from the first
         // runs out at 11000; f7 and f8 follow two seconds after 13000.
         for (int i = 0; i < 9; ++i) t.completed(1000 + i * 1500, "f" + std::to_string(i));
       },
       {{11000, "7 files uploaded", "f0, f1, f2 and 4 more", false}, {15000, "2 files uploaded", "f7 and f8", false}}},
      {"one failure says the file and the failure's message",
       [](Timeline& t) {
         t.started(0, "report.pdf", 10);
         t.failed(500, "report.pdf", kNetwork);
       },
       {{500, "report.pdf could not be uploaded", kNetwork, true}}},
      {"failures lead, the completed files follow",
       [](Timeline& t) {
         for (auto id : {"a.txt", "b.txt", "report.pdf"}) t.started(0, id, 10);
         t.completed(100, "a.txt");
         t.failed(200, "report.pdf", "The folder is full.");
         t.completed(300, "b.txt");
       },
       {{300, "report.pdf could not be uploaded", "The folder is full.\n2 files were uploaded.", true}}},
      {"several failures list each with its message",
       [](Timeline& t) {
         // All start before any ends: were each started just before its own end, the batch would
         // empty after every one.
         for (auto id : {"a", "b", "c", "d", "e"}) t.started(0, id, 10);
         t.failed(100, "a", "Gone.");
         t.failed(100, "b", "Full.");
         t.failed(100, "c", "Gone.");
         t.failed(100, "d", "Gone.");
         t.completed(100, "e");
       },
       {{100, "4 files could not be uploaded", "a: Gone.\nb: Full.\nc: Gone.\nand 1 more\ne was uploaded.", true}}},
      {"a cancelled upload is no news, but ending the batch sends what waits",
       [](Timeline& t) {
         t.started(0, "a.txt", 10);
         t.started(0, "b.txt", 10);
         t.completed(100, "a.txt");
         // The cancel empties the batch, so a.txt's notice leaves at 300 instead of 2100. c.txt
         // then comes and goes with nothing gathered, and no notice results.
         t.cancelled(300, "b.txt");
         t.started(5000, "c.txt", 10);
         t.cancelled(5100, "c.txt");
       },
       {{300, "a.txt uploaded", "", false}}},
  };
  for (const auto& c : cases) {
    Timeline timeline;
    c.play(timeline);
    timeline.run(60000);
    EXPECT_EQ(timeline.notices, c.expected) << c.what;
  }
}

// A page that minimised the window and resumes failing uploads in a loop: notices go out
// at a bounded rate, and each one counts what failed since the one before.
TEST(DesktopReport, NoticesKeepABoundedRateAndCountWhatEndedMeanwhile) {
  const std::size_t kNoticesPerMinute = DesktopReportTiming{}.notice_pace.per_minute;
  struct Case {
    const char* what;
    int pairs;
    int apart_ms;
    std::optional<std::size_t> exactly;  // notices, when each failure must have its own
  };
  const Case cases[] = {
      {"1000 start-then-fail pairs 10 ms apart (10 s)", 1000, 10, std::nullopt},
      {"1000 pairs 100 ms apart (100 s)", 1000, 100, std::nullopt},
      {"5 pairs 20 s apart: each failure has a notice of its own", 5, 20000, 5},
  };
  for (const auto& c : cases) {
    Timeline t;
    for (int i = 0; i < c.pairs; ++i) {
      const std::string id = "f" + std::to_string(i);
      // Each upload fails 1 ms after it starts and leaves nothing running, so every failure asks
      // for a notice at once and only the pace holds it back.
      t.started(i * c.apart_ms, id, 10);
      t.failed(i * c.apart_ms + 1, id, kNetwork);
    }
    // Ten more minutes let the pace release what is still gathered; otherwise the last failures
    // could be missing from the final count.
    t.run(c.pairs * c.apart_ms + 600000);
    if (c.exactly) {
      EXPECT_EQ(t.notices.size(), *c.exactly) << c.what;
    }
    // Within any minute, at most the bound.
    for (std::size_t i = 0; i < t.notices.size(); ++i) {
      std::size_t within = 0;
      // Any minute with too many notices has a first one, and the minute starting there holds at
      // least as many, so these are enough to check. One exactly 60000 ms later no longer counts.
      for (std::size_t j = i; j < t.notices.size() && t.notices[j].at < t.notices[i].at + 60000; ++j) ++within;
      ASSERT_LE(within, kNoticesPerMinute) << c.what << ": " << t.notices.size() << " notices, the minute from "
                                           << t.notices[i].at << " ms holds " << within;
    }
    int before = 0;
    for (std::size_t i = 0; i < t.notices.size(); ++i) {
      // The counts are running totals, so their difference is what failed since the previous
      // notice: with 1 by the first and 400 by the second, the second must name 399.
      EXPECT_EQ(failures_named(t.notices[i].title), t.failures_fed_by_notice[i] - before)
          << c.what << ": notice " << i << " says \"" << t.notices[i].title << "\"";
      before = t.failures_fed_by_notice[i];
    }
    EXPECT_EQ(before, c.pairs) << c.what << ": failures left out of every notice";
  }
}

TEST(DesktopReport, WhatEndsWhileThePersonLooksAtLumoraIsNotNotified) {
  Timeline t;
  // later.txt and last.txt keep running, or unseen.txt's end would empty the batch and send its
  // notice at 200.
  for (auto id : {"seen.txt", "unseen.txt", "later.txt", "last.txt"}) t.started(0, id, 10);
  t.focused = true;
  t.completed(100, "seen.txt");  // the page showed it
  t.focused = false;
  t.completed(200, "unseen.txt");
  // Back before the notice was due: the page shows it now, so it is dropped.
  t.focused = true;
  // Exactly 200 plus the two quiet seconds: the notice falls due here, with focus, and is used up,
  // so the one at 3100 does not mention unseen.txt.
  t.run(2200);
  t.focused = false;
  t.failed(3000, "later.txt", kNetwork);
  t.completed(3100, "last.txt");
  t.run(60000);
  EXPECT_EQ(t.notices, (std::vector<Timeline::Notice>{
                           {3100, "later.txt could not be uploaded", kNetwork + "\nlast.txt was uploaded.", true}}));
}

TEST(DesktopReport, NamesAndMessagesStayOnOneLineAndShort) {
  Timeline t;
  t.started(0, "two\nlines.txt", 10);
  t.failed(100, "two\nlines.txt", "first line\n" + std::string(300, 'x'));
  t.run(1000);
  ASSERT_EQ(t.notices.size(), 1u);
  EXPECT_EQ(t.notices[0].title, "two lines.txt could not be uploaded");
  // The newline becomes a space. With it "first line " is 11 characters, so 189 of the 300 x fit
  // under the limit of 200, and the ellipsis comes on top.
  EXPECT_EQ(t.notices[0].body, "first line " + std::string(189, 'x') + "\u2026");

  // Code points, not bytes: a cut never splits a character.
  Timeline wide;
  wide.started(0, "w", 10);
  std::string message;
  for (int i = 0; i < 250; ++i) message += "\u00e9";
  wide.failed(100, "w", message);
  wide.run(1000);
  ASSERT_EQ(wide.notices.size(), 1u);
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += "\u00e9";
  EXPECT_EQ(wide.notices[0].body, expected + "\u2026");
}

TEST(DesktopReport, LauncherHearsAtMostFourTimesASecondAndAlwaysTheLatestState) {
  Timeline t;
  t.started(0, "a", 1000);
  t.started(50, "b", 1000);
  // 90 progress events, 10 ms apart, for four updates. The times end in 5, so none coincides with
  // an update; at 250 the latest is 245 of 2000 bytes, 12 %.
  for (int at = 105; at < 1000; at += 10) t.progressed(at, "a", static_cast<std::uint64_t>(at), 1000);
  // The update due at 1000 goes out before this end and still counts two uploads; the end itself
  // shows at 1250 as 1000 of 2000 bytes.
  t.completed(1000, "a");
  t.progressed(1600, "b", 500, 1000);
  t.completed(1700, "b");
  t.run(60000);
  // a's bytes stay in the batch once it completed, so the bar does not run backwards.
  EXPECT_EQ(t.launcher, (std::vector<Timeline::Launcher>{{0, 0, 1},
                                                          {250, 12, 2},
                                                          {500, 24, 2},
                                                          {750, 37, 2},
                                                          {1000, 49, 2},
                                                          {1250, 50, 1},
                                                          {1600, 75, 1},
                                                          {1850, -1, 0}}));
}

TEST(DesktopReport, LauncherStaysQuietWithoutChangesAndDropsFailedBytes) {
  Timeline t;
  t.cancelled(0, "never-started");  // nothing ran: nothing to clear
  t.started(100, "a", 100);
  t.started(100, "b", 300);
  t.progressed(500, "a", 100, 100);
  t.progressed(900, "a", 100, 100);  // the same state again: no update
  // Only b is left, at 0 of 300 bytes, so the bar falls from 25 % to 0; a completed upload would
  // have kept its bytes.
  t.failed(1200, "a", kNetwork);     // leaves the batch with its bytes
  t.progressed(1600, "b", 150, 300);
  t.cancelled(2000, "b");
  // A total of zero is expected as 0 %, and the upload still counts as one running.
  t.started(9000, "c", 0);  // an empty file: nothing to measure
  t.completed(9100, "c");
  t.run(60000);
  EXPECT_EQ(t.launcher, (std::vector<Timeline::Launcher>{{100, 0, 1},
                                                          {350, 0, 2},
                                                          {600, 25, 2},
                                                          {1200, 0, 1},
                                                          {1600, 50, 1},
                                                          {2000, -1, 0},
                                                          {9000, 0, 1},
                                                          {9250, -1, 0}}));
}

}  // namespace
}  // namespace lumora::upload
