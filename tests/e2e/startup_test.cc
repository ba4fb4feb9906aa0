// Start-up opens the cache beside the boot page's loading, and the page may run before the
// cache is open: its calls wait for the state they need and then succeed, and the window
// shows only once start-up is done.

#include <thread>

#include "tests/e2e/desktop_session.h"

namespace lumora::e2e {
namespace {

Json ok(Json value) { return Json{{"outcome", "ok"}, {"value", std::move(value)}}; }

TEST(StartupWait, CallsMadeWhileTheCacheStillOpensWaitForItAndSucceed) {
  DesktopSession session({.scenario = "early_calls.js", .hold_keyring = true});
  ASSERT_TRUE(session.start());
  // The boot page's one-second fallback opens /app while the keyring holds start-up back.
  ASSERT_TRUE(session.wait_for_report("/app calling before the cache is open", report_of_type("calling", "/app"), 40s));

  // An answer while the keyring is held could only be a failure for want of the cache.
  std::this_thread::sleep_for(2s);
  for (const Json& report : session.reports())
    EXPECT_NE(report.value("type", ""), "early_calls") << "answered before the cache was open: " << report.dump();
  EXPECT_FALSE(session.window()) << "the window showed before start-up was done";
  EXPECT_TRUE(session.lumora_running());

  ASSERT_TRUE(session.release_keyring());
  auto answered = session.wait_for_report("the early calls' answers", report_of_type("early_calls", "/app"), 40s);
  ASSERT_TRUE(answered);
  const Json& r = (*answered)["results"];
  EXPECT_EQ(r["put_json"], ok(nullptr));
  EXPECT_EQ(r["resume_uploads"], ok(Json::array()));
  EXPECT_EQ(r["get_json"], ok("[1,2,3]"));
  EXPECT_TRUE(session.wait_for_window(30s)) << "the window did not show once start-up was done";
}

}  // namespace
}  // namespace lumora::e2e
