#pragma once
// What Lumora puts on the desktop, before it goes over the bus: the text of a page's
// notification, and the launcher icon shared by uploads and downloads. No toolkit here.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/notice_pacing.h"
#include "host/services.h"

namespace lumora::desktop {

// A notification bubble shows a line of title and a few lines of body; a page's text is
// cut to this many characters (code points), with an ellipsis.
inline constexpr std::size_t kNoticeTitleCharacters = 80;
inline constexpr std::size_t kNoticeBodyCharacters = 240;

// Page text as a notification carries it: valid UTF-8 (anything else replaced), no control
// characters (a title on one line; a body keeps its line breaks, at most a few), cut to
// `characters`. Markup stays text: the shell escapes it for services that read markup.
std::string notice_title(std::string_view text);
std::string notice_body(std::string_view text);

// The launcher shows uploads and downloads as one: counts added, fractions weighed by count.
// nullopt when neither runs.
std::optional<host::LauncherProgress> combine_launcher_progress(const std::optional<host::LauncherProgress>& uploads,
                                                                const std::optional<host::LauncherProgress>& downloads);

// A page's notifications keep this pace; what comes faster is folded into one notice that
// counts them once the pace allows.
inline constexpr NoticePace kPageNoticePace{std::chrono::milliseconds(0), 5};

class PageNoticeGate {
 public:
  using TimePoint = NoticePacer::TimePoint;
  explicit PageNoticeGate(NoticePace pace = kPageNoticePace) : pacer_(pace) {}

  // True: show this notification now. False: it is folded into the next notice.
  bool offer(TimePoint now);
  // How many were folded, once their notice may go out at `now` (then counted as sent).
  std::optional<std::size_t> take_folded(TimePoint now);
  // When take_folded next has something; nullopt while nothing is folded.
  std::optional<TimePoint> next_due() const;

 private:
  NoticePacer pacer_;
  std::size_t folded_ = 0;
};

// The title of the notice for `count` folded notifications.
std::string folded_notice_title(std::size_t count);

}  // namespace lumora::desktop
