// The page bridge's bounds through the real web view: the largest call a page makes goes
// through, one past the size limit is refused as an invalid request, and a foreign page's
// messages are refused for who sent them before any of their text is read.

#include "config/limits.h"
#include "tests/e2e/desktop_session.h"

namespace lumora::e2e {
namespace {

Json app_error(const char* code) {
  return Json{{"outcome", "app_error"}, {"code", code}, {"message", "The request is invalid."}};
}

Json plain_text(const char* text) { return Json{{"outcome", "plain_text"}, {"text", text}}; }

TEST(BridgeBounds, TheLargestCallPassesAnOversizedOneIsRefusedAndForeignTextIsNeverRead) {
  DesktopSession session({.scenario = "bridge_bounds.js",
                          .params = {{"limit_bytes", std::to_string(limits::kMaxBridgeCallBytes)}},
                          .other_origins = true});
  ASSERT_TRUE(session.start());

  auto service = session.wait_for_report("the service page's calls", report_of_type("service", "/app"), 90s);
  ASSERT_TRUE(service);
  EXPECT_EQ((*service)["value_bytes"], 8 * 1024 * 1024) << "the largest value the cache takes";
  EXPECT_EQ((*service)["largest"], (Json{{"outcome", "ok"}, {"value", nullptr}})) << service->dump(1).substr(0, 2000);
  EXPECT_EQ((*service)["read_back_matches"], true);
  EXPECT_EQ((*service)["oversized"], app_error("invalid_request"));
  EXPECT_EQ((*service)["after"]["outcome"], "ok") << "the bridge still answers after an oversized call";

  auto foreign = session.wait_for_report("the foreign page's calls", report_of_type("foreign", "/test/page"), 90s);
  ASSERT_TRUE(foreign);
  // Reading either text would have answered "malformed call" or "invalid_request" instead.
  const Json refused = plain_text("This page may not use the desktop bridge.");
  EXPECT_EQ((*foreign)["too_deep"], refused) << foreign->dump();
  EXPECT_EQ((*foreign)["oversized"], refused) << foreign->dump();
}

// A call past the size limit is refused before Lumora's own process holds its text: a page
// can build a string of any length in its web process, and taking it over, converting it
// to UTF-8 and copying it before the size check cost Lumora several times its size. The
// call here is 64 Mi characters of U+00E9 (128 MiB in UTF-8); Lumora's peak resident
// memory must rise by less than the call's character count in bytes.
TEST(BridgeBounds, AnOversizedCallIsRefusedBeforeLumoraHoldsIt) {
  constexpr std::uint64_t kCharacters = 64 * 1024 * 1024;
  DesktopSession session({.scenario = "bridge_oversized.js", .params = {{"characters", std::to_string(kCharacters)}}});
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(session.wait_for_report("the service page ready", report_of_type("ready", "/app"), 90s));
  const auto before = session.lumora_peak_resident_kib();
  ASSERT_TRUE(before);
  ASSERT_TRUE(session.signal("measured"));

  auto report = session.wait_for_report("the oversized call's answer", report_of_type("oversized", "/app"), 120s);
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["oversized"], app_error("invalid_request"));
  EXPECT_EQ((*report)["after"]["outcome"], "ok") << "the bridge still answers after an oversized call";
  const auto after = session.lumora_peak_resident_kib();
  ASSERT_TRUE(after);
  EXPECT_LT(*after - *before, kCharacters / 1024)
      << "Lumora's peak resident memory rose from " << *before << " KiB to " << *after << " KiB";
}

}  // namespace
}  // namespace lumora::e2e
