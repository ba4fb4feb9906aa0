/*
 * Gives times as unsigned counts and reports those before 1970 as errors, since a negative value
 * would wrap to a huge one.
 */
#include "core/clock.h"

namespace lumora {

std::expected<std::uint64_t, ClockError> unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // Tested before the cast, which truncates toward zero and would turn half a second before 1970
  // into 0.
  if (since.count() < 0) return std::unexpected(ClockError::BeforeEpoch);
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::expected<std::uint64_t, ClockError> millis_since_epoch(std::int64_t seconds,
                                                            std::int64_t nanoseconds) {
  if (seconds < 0 || nanoseconds < 0) return std::unexpected(ClockError::BeforeEpoch);
  return static_cast<std::uint64_t>(seconds) * 1000u + static_cast<std::uint64_t>(nanoseconds) / 1000000u;
}

}  // namespace lumora
