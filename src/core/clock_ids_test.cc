/*
 * Checks the file-time conversion at its edges, the system clock's plausibility, and the prefix,
 * length and freshness of each kind of id.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/clock.h"
#include "core/encoding.h"
#include "core/ids.h"

namespace lumora {
namespace {

TEST(ClockTest, FileTimesTruncateToMillisecondsAndRefuseBefore1970) {
  EXPECT_EQ(millis_since_epoch(0, 0).value(), 0u);
  EXPECT_EQ(millis_since_epoch(1700000000, 999999999).value(), 1700000000999u);
  EXPECT_EQ(millis_since_epoch(1, 1000000).value(), 1001u);
  // One millisecond before 1970: the negative second is refused although the nanoseconds are
  // positive.
  EXPECT_FALSE(millis_since_epoch(-1, 999000000).has_value());
}

TEST(ClockTest, UnixSecondsIsNow) {
  auto now = unix_seconds_now();
  ASSERT_TRUE(now.has_value());
  EXPECT_GT(*now, 1700000000u);  // after the project began
}

TEST(IdsTest, ShapesAndFreshness) {
  struct Case {
    // A plain function pointer, so one loop can run all five makers.
    std::expected<std::string, platform::OsError> (*make)();
    std::string_view prefix;
    std::size_t digits;
  } cases[] = {
      {new_queue_id, "queue_", 24}, {new_upload_id, "nat_", 24}, {new_drop_id, "", 32},
      {new_sign_in_value, "", 64},  {new_file_suffix, "", 16},
  };
  for (const auto& c : cases) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
      auto id = c.make();
      ASSERT_TRUE(id.has_value());
      ASSERT_TRUE(id->starts_with(c.prefix)) << *id;
      // The prefix was asserted just above, so substr cannot start past the end.
      EXPECT_TRUE(is_lower_hex(std::string_view(*id).substr(c.prefix.size()), c.digits)) << *id;
      seen.insert(*id);
    }
    // A set drops duplicates, so 50 entries mean that no id came twice.
    EXPECT_EQ(seen.size(), 50u) << c.prefix;
  }
}

}  // namespace
}  // namespace lumora
