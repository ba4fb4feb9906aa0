#pragma once
// What the desktop shows of uploads outside the window: one notification for the uploads
// that ended while the person was looking elsewhere, and the launcher icon's progress and
// count while uploads run.
//
// DesktopReport is the bookkeeping alone: fed with what happened and when, it says what
// is due and when it next will be. DesktopReporter feeds it from the upload tasks, hands
// what is due to the host's DesktopShell and wakes itself on the HTTP engine's timer.
// Nothing here carries a native key or a path: a notice names files by their file name.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "desktop/notice_pacing.h"
#include "host/services.h"
#include "net/http_engine.h"

namespace lumora::upload {

struct DesktopReportTiming {
  // Uploads that end within this of each other share one notice: a batch of files
  // finishes over a few seconds, and one notice per file would be noise.
  std::chrono::milliseconds quiet{2000};
  // While ends keep coming closer than `quiet`, a notice still goes out this long after the
  // first of them, so a long batch does not keep its news back.
  std::chrono::milliseconds longest_hold{10000};
  // However fast uploads end (a page that resumes a failing upload in a loop), notices keep
  // this pace; what ends meanwhile is counted into the next one.
  desktop::NoticePace notice_pace{std::chrono::seconds(4), 6};
  // Launcher updates are at most this close: docks redraw the icon on each one, while
  // progress events arrive every 100 ms per file.
  std::chrono::milliseconds launcher_interval{250};
};

// A launcher update: the progress to show, or nullopt to take it away.
struct LauncherUpdate {
  std::optional<host::LauncherProgress> progress;
  bool operator==(const LauncherUpdate&) const = default;
};

class DesktopReport {
 public:
  using TimePoint = MonotonicClock::time_point;

  explicit DesktopReport(DesktopReportTiming timing = {});

  // An upload task started with `sent` of `total` bytes already at the service; it counts
  // as running until it completed, failed or was cancelled.
  void started(std::string_view queue_id, std::uint64_t sent, std::uint64_t total, TimePoint now);
  // Bytes sent of a running upload; ignored for one not running.
  void progressed(std::string_view queue_id, std::uint64_t sent, std::uint64_t total, TimePoint now);
  // `window_focused`: whether the person was looking at Lumora when it ended, in which case
  // the page told them and no notice mentions it.
  void completed(std::string_view queue_id, std::string_view name, bool window_focused, TimePoint now);
  void failed(std::string_view queue_id, std::string_view name, std::string_view message, bool window_focused,
              TimePoint now);
  // Cancelled by the person: no notice.
  void cancelled(std::string_view queue_id, TimePoint now);

  struct Due {
    std::optional<host::DesktopNotice> notice;
    std::optional<LauncherUpdate> launcher;
  };
  // What is due at `now`, each handed out once. A notice that falls due while the window
  // has the focus is dropped: the person is back and sees the page.
  Due take_due(TimePoint now, bool window_focused);
  // When take_due next has something; nullopt while nothing waits.
  std::optional<TimePoint> next_due() const;

 private:
  struct Running {
    std::uint64_t sent = 0;
    std::uint64_t total = 0;
  };
  struct Failure {
    std::string name;
    std::string message;
  };
  void ended(std::string_view queue_id, bool completed, TimePoint now);
  void note_end(TimePoint now);
  bool notice_due(TimePoint now) const;
  std::optional<host::LauncherProgress> wanted_launcher() const;
  bool launcher_waits() const;

  const DesktopReportTiming timing_;

  // The running uploads, and the bytes of those that completed since none ran: the
  // launcher shows the progress of the whole batch, which never runs backwards when a
  // file finishes.
  std::map<std::string, Running, std::less<>> running_;
  std::uint64_t batch_done_bytes_ = 0;

  std::optional<LauncherUpdate> launcher_shown_;  // nullopt: nothing sent yet
  std::optional<TimePoint> launcher_sent_at_;

  // The notice being gathered: counts, and the first few names it lists.
  std::uint64_t completed_count_ = 0;
  std::vector<std::string> completed_names_;
  std::uint64_t failed_count_ = 0;
  std::vector<Failure> failures_;
  std::optional<TimePoint> first_end_, last_end_;
  desktop::NoticePacer pacer_;
};

// The text of a notice for the uploads that ended: `completed` and `failures` hold the
// first few of `completed_count` and `failed_count`. REQUIRES: at least one ended.
host::DesktopNotice describe_ended_uploads(std::uint64_t completed_count, const std::vector<std::string>& completed,
                                           std::uint64_t failed_count,
                                           const std::vector<std::pair<std::string, std::string>>& failures);

// Feeds a DesktopReport from the upload tasks (any thread) and sends what falls due.
class DesktopReporter : public std::enable_shared_from_this<DesktopReporter> {
 public:
  // `timer` wakes the reporter when something falls due later. REQUIRES: `shell` outlives
  // the reporter.
  static std::shared_ptr<DesktopReporter> create(host::DesktopShell& shell, std::shared_ptr<net::HttpEngine> timer,
                                                 std::function<MonotonicClock::time_point()> now,
                                                 DesktopReportTiming timing = {});

  void started(const std::string& queue_id, std::uint64_t sent, std::uint64_t total);
  void progressed(const std::string& queue_id, std::uint64_t sent, std::uint64_t total);
  void completed(const std::string& queue_id, const std::string& name);
  void failed(const std::string& queue_id, const std::string& name, const std::string& message);
  void cancelled(const std::string& queue_id);

 private:
  DesktopReporter(host::DesktopShell& shell, std::shared_ptr<net::HttpEngine> timer,
                  std::function<MonotonicClock::time_point()> now, DesktopReportTiming timing);
  // REQUIRES: lock_ held. The shell is called under the lock, so that what one thread
  // takes as due can never reach the desktop after what another took later.
  void settle();
  void wake(MonotonicClock::time_point armed_for);

  host::DesktopShell& shell_;
  const std::shared_ptr<net::HttpEngine> timer_;
  const std::function<MonotonicClock::time_point()> now_;
  std::mutex lock_;
  DesktopReport report_;
  std::optional<MonotonicClock::time_point> armed_for_;
};

}  // namespace lumora::upload
