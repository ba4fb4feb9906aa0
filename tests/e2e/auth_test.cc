// Browser sign-in with a real browser: headless Chromium registered as the default https
// handler through the session's private XDG folders, as a desktop registers its browser,
// and trusting the development certificate for this test only.
#include "tests/e2e/desktop_session.h"
#include "tests/e2e/test_browser.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;

SessionOptions sign_in_session(const Json& cases, fs::path& artifacts_out) {
  SessionOptions options;
  options.scenario = "auth.js";
  options.params = {{"auth_cases", cases.dump()}};
  options.prepare_data_home = [&artifacts_out](const fs::path& data_home) {
    register_test_browser(data_home, artifacts_out);
  };
  return options;
}

Json app_error(const std::string& code) { return Json{{"outcome", "app_error"}, {"code", code}}; }

// Only the outcome and code: the message belongs to the error table, checked elsewhere.
Json outcome_of(const Json& result) {
  if (result.value("outcome", "") == "app_error") return app_error(result["code"]);
  return result;
}

TEST(BrowserSignIn, FailureTablesThenSignedInWithARealBrowser) {
  const Json cases = Json::array({
      {{"name", "probe_404"}, {"switches", {{"capability", "404"}}}},
      {{"name", "probe_503"}, {"switches", {{"capability", "503"}}}},
      {{"name", "probe_unsupported"}, {"switches", {{"capability", "unsupported"}}}},
      {{"name", "probe_not_json"}, {"switches", {{"capability", "not_json"}}}},
      {{"name", "not_signed_in"}, {"switches", {{"sign_in", "not_signed_in"}}}},
      {{"name", "browser_error"}, {"switches", {{"sign_in", "error"}}}},
      {{"name", "token_upper_case"}, {"switches", {{"sign_in", "signed_in"}, {"exchange", "upper_case"}}}},
      {{"name", "token_31"}, {"switches", {{"sign_in", "signed_in"}, {"exchange", "short"}}}},
      {{"name", "token_33"}, {"switches", {{"sign_in", "signed_in"}, {"exchange", "long"}}}},
      {{"name", "ok_false"}, {"switches", {{"sign_in", "signed_in"}, {"exchange", "not_ok"}}}},
      {{"name", "ok_missing"}, {"switches", {{"sign_in", "signed_in"}, {"exchange", "ok_missing"}}}},
      {{"name", "exchange_401"}, {"switches", {{"sign_in", "signed_in"}, {"exchange", "401"}}}},
      {{"name", "overlapping"}, {"switches", {{"sign_in", "not_signed_in"}}}, {"calls", 2}},
      {{"name", "signed_in"}, {"switches", {{"sign_in", "signed_in"}}}},
  });
  const std::map<std::string, Json> expected = {
      {"probe_404", app_error("auth_unavailable")},
      {"probe_503", app_error("auth_unavailable")},
      {"probe_unsupported", app_error("auth_unavailable")},
      {"probe_not_json", app_error("network_error")},
      {"not_signed_in", Json{{"outcome", "ok"}, {"value", {{"status", "not_authenticated"}}}}},
      {"browser_error", app_error("auth_failed")},
      {"token_upper_case", app_error("auth_exchange_rejected")},
      {"token_31", app_error("auth_exchange_rejected")},
      {"token_33", app_error("auth_exchange_rejected")},
      {"ok_false", app_error("auth_exchange_rejected")},
      {"ok_missing", app_error("internal_error")},
      {"exchange_401", app_error("auth_exchange_rejected")},
  };

  fs::path artifacts;
  DesktopSession session(sign_in_session(cases, artifacts));
  artifacts = session.artifacts();
  ASSERT_TRUE(session.start());

  for (const auto& [name, outcome] : expected) {
    auto report = session.wait_for_report(name, [name = name](const Json& r) {
      return r.value("type", "") == "auth_case" && r.value("name", "") == name;
    }, 90s);
    ASSERT_TRUE(report) << name;
    ASSERT_EQ((*report)["results"].size(), 1u) << name;
    EXPECT_EQ(outcome_of((*report)["results"][0]), outcome) << name << ": " << report->dump();
    const std::string last = outcome["outcome"] == "ok" ? "not_authenticated" : "failed";
    EXPECT_EQ((*report)["events"], Json::array({"checking", last})) << name;
  }

  // Two calls at once: two sign-in pages with their own port and state, both answered.
  auto overlapping = session.wait_for_report("overlapping", [](const Json& r) {
    return r.value("type", "") == "auth_case" && r.value("name", "") == "overlapping";
  }, 60s);
  ASSERT_TRUE(overlapping);
  const Json not_authenticated = Json{{"outcome", "ok"}, {"value", {{"status", "not_authenticated"}}}};
  EXPECT_EQ((*overlapping)["results"], Json::array({not_authenticated, not_authenticated})) << overlapping->dump();
  const Json& pages = (*overlapping)["pages"];
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_NE(pages[0]["port"], pages[1]["port"]);
  EXPECT_NE(pages[0]["state"], pages[1]["state"]);
  EXPECT_NE(pages[0]["challenge"], pages[1]["challenge"]);
  EXPECT_EQ((*overlapping)["events"],
            Json::array({"checking", "checking", "not_authenticated", "not_authenticated"}));

  // Signed in: the exchange, then the web view on the adopted session.
  auto adopted = session.wait_for_report("adopted session", report_of_type("auth_adopted"), 60s);
  ASSERT_TRUE(adopted);
  EXPECT_EQ((*adopted)["session"], Json({{"signed_in", true}})) << adopted->dump();
  EXPECT_NE((*adopted)["page"]["href"].get<std::string>().find("/app?native=1&signed_in=1"), std::string::npos);
  // The events the page saw before it was replaced (kept in its session storage): the
  // adoption navigation is requested before "authenticated" goes out, so the last one may
  // miss the old page, but nothing else may come first.
  const Json& before = (*adopted)["events_before"];
  ASSERT_GE(before.size(), 1u) << adopted->dump();
  EXPECT_EQ(before[0], "checking");
  if (before.size() > 1) {
    EXPECT_EQ(before, Json::array({"checking", "authenticated"}));
  }
  const Json& exchanges = (*adopted)["exchanges"];
  ASSERT_EQ(exchanges.size(), 1u) << adopted->dump();
  EXPECT_TRUE(exchanges[0]["verified"].get<bool>());
  EXPECT_EQ(exchanges[0]["user_agent"], "");
  EXPECT_EQ(exchanges[0]["cookie"], "");
  session.screenshot("adopted");

  // Every launch of the real browser ended on the completion page.
  const auto final_pages = browser_pages(artifacts);
  EXPECT_GE(final_pages.size(), 10u);
  for (const auto& page : final_pages) {
    EXPECT_NE(page.find("<h1>Authentication complete</h1>"), std::string::npos) << page.substr(0, 400);
    EXPECT_NE(page.find("Lumora is ready. You can safely close this tab."), std::string::npos);
  }
}

}  // namespace
}  // namespace lumora::e2e
