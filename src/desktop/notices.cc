/*
 * Cuts outside text down to notification text, merges two progress readings into one, and paces a
 * page's notifications. Title and body share one loop that decodes a character at a time, swaps
 * what it refuses and counts what it writes. The gate spends one pacer on single and folded
 * notices alike: a refused offer raises the count, next_due tells when to try again, and
 * take_folded hands the count over and clears it.
 */
#include "desktop/notices.h"

#include <cstdint>
#include <utility>

namespace lumora::desktop {
namespace {

// A body of more lines than this would be cut by the bubble anyway.
constexpr std::size_t kBodyLines = 4;

// Decodes one UTF-8 sequence at `at`; nullopt for an invalid one (which then counts as one
// replaced byte).
std::optional<std::pair<char32_t, std::size_t>> decode(std::string_view text, std::size_t at) {
  // Plain char may be signed, and a byte such as 0xC3 would then compare as negative.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return std::pair{char32_t(lead), std::size_t(1)};
  std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
  if (length == 0 || at + length > text.size()) return std::nullopt;
  // The mask keeps the lead byte's payload bits: for C3 A9 it is 0x7F >> 2 = 0x1F, which leaves 3,
  // and the loop makes (3 << 6) | 0x29 = 0xE9.
  char32_t point = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    point = (point << 6) | (byte(at + i) & 0x3F);
  }
  // Overlong forms, surrogates and points beyond Unicode are not text.
  const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (point < least[length] || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) return std::nullopt;
  return std::pair{point, length};
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029; }

std::string plain(std::string_view text, std::size_t characters, bool keep_lines) {
  std::string out;
  std::size_t count = 0, lines = 1;
  for (std::size_t at = 0; at < text.size();) {
    auto decoded = decode(text, at);
    std::string piece;
    if (!decoded) {
      piece = "\uFFFD";
      // Only one byte is skipped, so a good character right after a broken lead is still read.
      at += 1;
    } else {
      const auto [point, length] = *decoded;
      // Counting starts at 1, so three breaks are kept; a fourth falls to the control branch and
      // becomes a space.
      if (point == '\n' && keep_lines && lines < kBodyLines) {
        ++lines;
        piece = "\n";
      } else if (is_control(point)) {
        piece = " ";
      } else {
        piece = std::string(text.substr(at, length));
      }
      at += length;
    }
    // Tested before appending: a title of exactly 80 characters gets no ellipsis, an 81st is
    // replaced by it.
    if (count == characters) return out + "\u2026";
    out += piece;
    ++count;
  }
  return out;
}

}  // namespace

std::string notice_title(std::string_view text) { return plain(text, kNoticeTitleCharacters, false); }
std::string notice_body(std::string_view text) { return plain(text, kNoticeBodyCharacters, true); }

std::optional<host::LauncherProgress> combine_launcher_progress(const std::optional<host::LauncherProgress>& uploads,
                                                                const std::optional<host::LauncherProgress>& downloads) {
  if (!uploads) return downloads;
  if (!downloads) return uploads;
  const std::uint64_t count = uploads->count + downloads->count;
  // Dividing by the count below needs it above zero.
  if (count == 0) return host::LauncherProgress{(uploads->fraction + downloads->fraction) / 2, 0};
  // One upload at 0.2 and three downloads at 0.6 give (0.2 + 1.8) / 4 = 0.5.
  const double fraction = (uploads->fraction * static_cast<double>(uploads->count) +
                           downloads->fraction * static_cast<double>(downloads->count)) /
                          static_cast<double>(count);
  return host::LauncherProgress{fraction, count};
}

bool PageNoticeGate::offer(TimePoint now) {
  // Once one is folded, the rest wait behind it, so they reach the person in order.
  if (folded_ > 0 || !pacer_.may_send(now)) {
    ++folded_;
    return false;
  }
  pacer_.sent(now);
  return true;
}

// The folded notice takes a place in the pace itself; with the count back at 0, offer can let
// single notices through again.
std::optional<std::size_t> PageNoticeGate::take_folded(TimePoint now) {
  if (folded_ == 0 || !pacer_.may_send(now)) return std::nullopt;
  pacer_.sent(now);
  return std::exchange(folded_, 0);
}

std::optional<PageNoticeGate::TimePoint> PageNoticeGate::next_due() const {
  if (folded_ == 0) return std::nullopt;
  return pacer_.next_allowed().value_or(TimePoint{});
}

std::string folded_notice_title(std::size_t count) {
  return count == 1 ? "1 more notification" : std::to_string(count) + " more notifications";
}

}  // namespace lumora::desktop
