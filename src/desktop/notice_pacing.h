#pragma once
// How often Lumora may put a notification on the desktop. A page (or a loop of failing
// uploads it resumes) can make news far faster than a person can read it; notices keep a
// smallest gap and a most per minute, and what comes meanwhile waits to be folded into the
// next one. Header-only bookkeeping on a clock the caller reads, so tests move time.

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

#include "core/clock.h"

namespace lumora::desktop {

struct NoticePace {
  std::chrono::milliseconds min_gap{0};  // between two notices
  std::size_t per_minute = 1;            // notices in any 60 s; at least 1
};

class NoticePacer {
 public:
  using TimePoint = MonotonicClock::time_point;

  explicit NoticePacer(NoticePace pace) : pace_(pace) {}

  // The earliest time the next notice may go out; nullopt: at once.
  std::optional<TimePoint> next_allowed() const {
    if (sent_.empty()) return std::nullopt;
    TimePoint at = sent_.back() + pace_.min_gap;
    if (sent_.size() >= limit() && sent_.front() + kMinute > at) at = sent_.front() + kMinute;
    return at;
  }
  bool may_send(TimePoint now) const {
    auto at = next_allowed();
    return !at || now >= *at;
  }
  // A notice went out at `now`. Only the last minute's notices are kept: at most per_minute.
  void sent(TimePoint now) {
    while (!sent_.empty() && (sent_.front() + kMinute <= now || sent_.size() >= limit())) sent_.pop_front();
    sent_.push_back(now);
  }

 private:
  static constexpr std::chrono::minutes kMinute{1};
  std::size_t limit() const { return pace_.per_minute == 0 ? 1 : pace_.per_minute; }

  NoticePace pace_;
  std::deque<TimePoint> sent_;  // oldest first
};

}  // namespace lumora::desktop
