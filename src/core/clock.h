#pragma once
// The three clocks of the system: whole Unix seconds (cache expiry), milliseconds since
// 1970 (file modification times), and a monotonic clock (registries, throttles, deadlines).

#include <chrono>
#include <cstdint>
#include <expected>

namespace lumora {

enum class ClockError { BeforeEpoch };

// Whole seconds since 1970; fails when the system clock reads earlier than that.
std::expected<std::uint64_t, ClockError> unix_seconds_now();

// A file time (seconds and nanoseconds since 1970, as stat gives it) in whole
// milliseconds, truncated; fails for times before 1970.
std::expected<std::uint64_t, ClockError> millis_since_epoch(std::int64_t seconds,
                                                            std::int64_t nanoseconds);

using MonotonicClock = std::chrono::steady_clock;
inline MonotonicClock::time_point monotonic_now() { return MonotonicClock::now(); }

}  // namespace lumora
