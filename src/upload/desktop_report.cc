#include "upload/desktop_report.h"

#include <algorithm>
#include <cmath>

namespace lumora::upload {
namespace {

// A notice names this many files; the rest are counted. More would not fit a notification
// bubble, and a batch of thousands must not make one.
constexpr std::size_t kNamesListed = 3;
// A service's failure text can be long; the bubble shows a few lines at most.
constexpr std::size_t kMessageCharacters = 200;

// A file name or a service's text on one line: a control character (a file name may hold a
// line break) would break the notification's layout.
std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return out;
}

// At most `characters` code points of valid UTF-8, with an ellipsis when cut.
std::string clip(std::string_view text, std::size_t characters) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (seen++ == characters) return std::string(text.substr(0, i)) + "\u2026";
  }
  return std::string(text);
}

std::string files(std::uint64_t count) { return std::to_string(count) + (count == 1 ? " file" : " files"); }

// "a.txt", "a.txt and b.txt", "a.txt, b.txt and c.txt", "a.txt, b.txt, c.txt and 2 more".
std::string name_list(const std::vector<std::string>& names, std::uint64_t count) {
  std::string out;
  const std::uint64_t more = count - names.size();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += (i + 1 == names.size() && more == 0) ? " and " : ", ";
    out += names[i];
  }
  if (more > 0) out += " and " + std::to_string(more) + " more";
  return out;
}

}  // namespace

host::DesktopNotice describe_ended_uploads(std::uint64_t completed_count, const std::vector<std::string>& completed,
                                           std::uint64_t failed_count,
                                           const std::vector<std::pair<std::string, std::string>>& failures) {
  host::DesktopNotice notice;
  if (failed_count == 0) {
    notice.title = completed_count == 1 && !completed.empty() ? completed[0] + " uploaded"
                                                              : files(completed_count) + " uploaded";
    if (completed_count > 1) notice.body = name_list(completed, completed_count);
    return notice;
  }
  // Failures lead: they are what the person has to act on.
  notice.problem = true;
  if (failed_count == 1 && !failures.empty()) {
    notice.title = failures[0].first + " could not be uploaded";
    notice.body = failures[0].second;
  } else {
    notice.title = files(failed_count) + " could not be uploaded";
    for (const auto& [name, message] : failures) {
      if (!notice.body.empty()) notice.body += "\n";
      notice.body += name + ": " + message;
    }
    if (failed_count > failures.size()) notice.body += "\nand " + std::to_string(failed_count - failures.size()) + " more";
  }
  if (completed_count > 0) {
    notice.body += notice.body.empty() ? "" : "\n";
    notice.body += completed_count == 1 && !completed.empty() ? completed[0] + " was uploaded."
                                                              : files(completed_count) + " were uploaded.";
  }
  return notice;
}

DesktopReport::DesktopReport(DesktopReportTiming timing) : timing_(timing), pacer_(timing.notice_pace) {}

void DesktopReport::started(std::string_view queue_id, std::uint64_t sent, std::uint64_t total, TimePoint) {
  running_.insert_or_assign(std::string(queue_id), Running{std::min(sent, total), total});
}

void DesktopReport::progressed(std::string_view queue_id, std::uint64_t sent, std::uint64_t total, TimePoint) {
  auto it = running_.find(queue_id);
  if (it == running_.end()) return;
  it->second = {std::min(sent, total), total};
}

void DesktopReport::completed(std::string_view queue_id, std::string_view name, bool window_focused, TimePoint now) {
  ended(queue_id, true, now);
  if (window_focused) return;
  ++completed_count_;
  if (completed_names_.size() < kNamesListed) completed_names_.push_back(one_line(name));
  note_end(now);
}

void DesktopReport::failed(std::string_view queue_id, std::string_view name, std::string_view message,
                           bool window_focused, TimePoint now) {
  ended(queue_id, false, now);
  if (window_focused) return;
  ++failed_count_;
  if (failures_.size() < kNamesListed) failures_.push_back({one_line(name), clip(one_line(message), kMessageCharacters)});
  note_end(now);
}

void DesktopReport::cancelled(std::string_view queue_id, TimePoint now) { ended(queue_id, false, now); }

void DesktopReport::ended(std::string_view queue_id, bool completed, TimePoint) {
  auto it = running_.find(queue_id);
  if (it == running_.end()) return;
  // A failed or cancelled file leaves the batch: what it sent will not count.
  if (completed) batch_done_bytes_ += it->second.total;
  running_.erase(it);
  if (running_.empty()) batch_done_bytes_ = 0;
}

void DesktopReport::note_end(TimePoint now) {
  if (!first_end_) first_end_ = now;
  last_end_ = now;
}

bool DesktopReport::notice_due(TimePoint now) const {
  if (!first_end_ || !pacer_.may_send(now)) return false;
  // Once nothing runs, nothing more will join the notice.
  return running_.empty() || now >= *last_end_ + timing_.quiet || now >= *first_end_ + timing_.longest_hold;
}

std::optional<host::LauncherProgress> DesktopReport::wanted_launcher() const {
  if (running_.empty()) return std::nullopt;
  // Sums in floating point: byte counts of many large files may not fit 64 bits together.
  double sent = static_cast<double>(batch_done_bytes_), total = sent;
  for (const auto& [id, upload] : running_) {
    sent += static_cast<double>(upload.sent);
    total += static_cast<double>(upload.total);
  }
  // Whole percents: a dock draws no finer, and fewer distinct values mean fewer updates.
  const double percent = total > 0 ? std::floor(std::min(sent / total, 1.0) * 100) : 0;
  return host::LauncherProgress{percent / 100, running_.size()};
}

bool DesktopReport::launcher_waits() const {
  const LauncherUpdate wanted{wanted_launcher()};
  // Before anything was sent the launcher shows nothing, which equals a cleared update.
  return launcher_shown_ ? *launcher_shown_ != wanted : wanted.progress.has_value();
}

DesktopReport::Due DesktopReport::take_due(TimePoint now, bool window_focused) {
  Due due;
  if (notice_due(now)) {
    if (!window_focused) {
      std::vector<std::pair<std::string, std::string>> failures;
      for (auto& failure : failures_) failures.emplace_back(std::move(failure.name), std::move(failure.message));
      due.notice = describe_ended_uploads(completed_count_, completed_names_, failed_count_, failures);
      pacer_.sent(now);
    }
    completed_count_ = failed_count_ = 0;
    completed_names_.clear();
    failures_.clear();
    first_end_.reset();
    last_end_.reset();
  }
  if (launcher_waits() && (!launcher_sent_at_ || now >= *launcher_sent_at_ + timing_.launcher_interval)) {
    due.launcher = LauncherUpdate{wanted_launcher()};
    launcher_shown_ = due.launcher;
    launcher_sent_at_ = now;
  }
  return due;
}

std::optional<DesktopReport::TimePoint> DesktopReport::next_due() const {
  std::optional<TimePoint> next;
  auto consider = [&](TimePoint at) { next = next ? std::min(*next, at) : at; };
  if (first_end_) {
    TimePoint at = running_.empty() ? *last_end_ : std::min(*last_end_ + timing_.quiet, *first_end_ + timing_.longest_hold);
    // Not before the pace allows; the ends that come meanwhile join this notice.
    if (auto allowed = pacer_.next_allowed()) at = std::max(at, *allowed);
    consider(at);
  }
  if (launcher_waits()) consider(launcher_sent_at_ ? *launcher_sent_at_ + timing_.launcher_interval : TimePoint{});
  return next;
}

std::shared_ptr<DesktopReporter> DesktopReporter::create(host::DesktopShell& shell,
                                                         std::shared_ptr<net::HttpEngine> timer,
                                                         std::function<MonotonicClock::time_point()> now,
                                                         DesktopReportTiming timing) {
  return std::shared_ptr<DesktopReporter>(new DesktopReporter(shell, std::move(timer), std::move(now), timing));
}

DesktopReporter::DesktopReporter(host::DesktopShell& shell, std::shared_ptr<net::HttpEngine> timer,
                                 std::function<MonotonicClock::time_point()> now, DesktopReportTiming timing)
    : shell_(shell), timer_(std::move(timer)), now_(std::move(now)), report_(timing) {}

void DesktopReporter::started(const std::string& queue_id, std::uint64_t sent, std::uint64_t total) {
  std::lock_guard lock(lock_);
  report_.started(queue_id, sent, total, now_());
  settle();
}

void DesktopReporter::progressed(const std::string& queue_id, std::uint64_t sent, std::uint64_t total) {
  std::lock_guard lock(lock_);
  report_.progressed(queue_id, sent, total, now_());
  settle();
}

void DesktopReporter::completed(const std::string& queue_id, const std::string& name) {
  const bool focused = shell_.window_focused();
  std::lock_guard lock(lock_);
  report_.completed(queue_id, name, focused, now_());
  settle();
}

void DesktopReporter::failed(const std::string& queue_id, const std::string& name, const std::string& message) {
  const bool focused = shell_.window_focused();
  std::lock_guard lock(lock_);
  report_.failed(queue_id, name, message, focused, now_());
  settle();
}

void DesktopReporter::cancelled(const std::string& queue_id) {
  std::lock_guard lock(lock_);
  report_.cancelled(queue_id, now_());
  settle();
}

void DesktopReporter::settle() {
  const auto now = now_();
  auto due = report_.take_due(now, shell_.window_focused());
  if (due.notice) shell_.notify(*due.notice);
  if (due.launcher) shell_.show_launcher_progress(due.launcher->progress);

  auto next = report_.next_due();
  if (!next || (armed_for_ && *armed_for_ <= *next)) return;
  armed_for_ = next;
  // Never a zero wait: a clock that stands still (tests) must not make the timer spin.
  auto delay = std::max(std::chrono::ceil<std::chrono::milliseconds>(*next - now), std::chrono::milliseconds(1));
  timer_->after(delay, net::new_cancel_flag(), [weak = weak_from_this(), at = *next](bool cancelled) {
    if (cancelled) return;
    if (auto self = weak.lock()) self->wake(at);
  });
}

void DesktopReporter::wake(MonotonicClock::time_point armed_for) {
  std::lock_guard lock(lock_);
  if (armed_for_ == armed_for) armed_for_.reset();
  settle();
}

}  // namespace lumora::upload
