// The bridge through the real web view: which pages in the main window may call commands
// and receive events. Each case starts from /app, which moves the window to the page under
// test (or frames it); the ready signal is held until that page listens, so "no events"
// means the page was left out, not that it came too late.

#include <thread>

#include "tests/e2e/desktop_session.h"

namespace lumora::e2e {
namespace {

struct OriginCase {
  const char* name;
  const char* target;          // params.target of origin_guard.js
  const char* probed_origin;   // where the probed page must really have run ({port}: the service's)
  bool allowed;
};

bool refused(const Json& result) {
  auto outcome = result.value("outcome", "");
  return outcome == "plain_text" || outcome == "no_bridge" ||
         (outcome == "app_error" && result.value("code", "") == "forbidden_origin");
}

bool plain_text_naming(const Json& result, std::initializer_list<const char*> words) {
  if (result.value("outcome", "") != "plain_text") return false;
  auto text = result.value("text", "");
  for (const char* word : words)
    if (text.find(word) == std::string::npos) return false;
  return true;
}

int count_events(const Json& received, const char* name) {
  int count = 0;
  for (const auto& event : received) count += event.value("event", "") == name;
  return count;
}

void PrintTo(const OriginCase& c, std::ostream* out) { *out << c.name; }

// The table's origins name the service port as "{port}".
std::string with_service_port(std::string origin) {
  if (auto at = origin.find("{port}"); at != std::string::npos)
    origin.replace(at, 6, std::to_string(LUMORA_E2E_SERVICE_PORT));
  return origin;
}

class OriginGuard : public ::testing::TestWithParam<OriginCase> {};

TEST_P(OriginGuard, OnlyTheServiceOriginUsesTheBridgeAndHearsEvents) {
  const auto& c = GetParam();
  DesktopSession session(
      {.scenario = "origin_guard.js", .params = {{"target", c.target}}, .other_origins = true, .gate_ready_signal = true});
  ASSERT_TRUE(session.start());

  auto launch = session.wait_for_report("the service page's own probe", report_of_type("launch", "/app"), 40s);
  ASSERT_TRUE(launch);
  if (c.allowed) {
    EXPECT_TRUE(plain_text_naming((*launch)["missing_argument"], {"namespace", "cache_stats"}))
        << "a missing argument is a plain-text rejection naming it and the command: " << launch->dump();
  }

  auto probes = session.wait_for_report("the probed page", report_of_type("probes", "/test/page"), 40s);
  ASSERT_TRUE(probes);
  EXPECT_EQ((*probes)["page"]["origin"], with_service_port(c.probed_origin));
  session.screenshot(std::string("page-") + c.name);

  const Json& missing = (*probes)["missing_argument"];
  EXPECT_TRUE(missing["outcome"] == "plain_text" || missing["outcome"] == "no_bridge") << missing.dump();
  if (c.allowed) {
    EXPECT_TRUE((*probes)["command"]["outcome"] == "ok") << probes->dump();
    EXPECT_EQ((*probes)["subscribed"]["app_ready"], "ok");
  } else {
    EXPECT_TRUE(refused((*probes)["command"])) << probes->dump();
  }

  ASSERT_TRUE(session.open_ready_gate());
  std::this_thread::sleep_for(1500ms);  // time for the event to reach every page
  ASSERT_TRUE(session.signal("events-done"));
  auto events = session.wait_for_report("events on the probed page", report_of_type("events", "/test/page"));
  ASSERT_TRUE(events);
  EXPECT_EQ(count_events((*events)["received"], "app_ready"), c.allowed ? 1 : 0) << events->dump();
  EXPECT_EQ(count_events((*events)["received"], "desktop://close-blocked"), 0);

  if (std::string(c.target) == "iframe") {
    // The page around the frame is of the service origin and does hear the event.
    auto outer = session.wait_for_report("events on the framing page", report_of_type("events", "/app"));
    ASSERT_TRUE(outer);
    EXPECT_EQ(count_events((*outer)["received"], "app_ready"), 1) << outer->dump();
  }
}

INSTANTIATE_TEST_SUITE_P(
    E2e, OriginGuard,
    ::testing::Values(OriginCase{"ServicePage", "service", "https://localhost:{port}", true},
                      OriginCase{"SameHostOverHttp", "http", "http://localhost:8080", false},
                      OriginCase{"AnotherPort", "other_port", "https://localhost:8444", false},
                      OriginCase{"SubDomain", "sub_domain", "https://sub.localhost:{port}", false},
                      OriginCase{"ForeignPage", "foreign", "https://foreign.test:{port}", false},
                      OriginCase{"ForeignFrameInServicePage", "iframe", "https://foreign.test:{port}", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumora::e2e
