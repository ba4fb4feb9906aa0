// The desktop cache through the bridge of the real binary: the service page stores, reads,
// clears and counts entries (sealed under a key kept through the session's keyring);
// other pages are refused. (Start-up without a usable key: startup_failure_test.cc.)

#include <fstream>

#include "tests/e2e/desktop_session.h"

namespace lumora::e2e {
namespace {

Json ok(Json value) { return Json{{"outcome", "ok"}, {"value", std::move(value)}}; }

Json app_error(const char* code, const char* message) {
  return Json{{"outcome", "app_error"}, {"code", code}, {"message", message}};
}

const Json kInvalid = app_error("invalid_request", "The request is invalid.");
const Json kForbidden = app_error("forbidden_origin", "This page cannot use desktop features.");

TEST(DesktopCache, TheServicePageKeepsEntriesAndForeignPagesCannotReachThem) {
  std::filesystem::path data_home;
  DesktopSession session({.scenario = "cache.js",
                          .other_origins = true,
                          .prepare_data_home = [&](const std::filesystem::path& home) { data_home = home; }});
  ASSERT_TRUE(session.start());

  auto report = session.wait_for_report("the service page's cache calls", report_of_type("cache", "/app"), 60s);
  ASSERT_TRUE(report);
  const Json& r = (*report)["results"];
  const std::string profile = (*report)["expected"]["profile"];
  const std::string data = (*report)["expected"]["data"];

  EXPECT_EQ(r["put_json"], ok(nullptr));
  EXPECT_EQ(r["get_json"], ok(profile)) << "JSON text comes back byte for byte";
  EXPECT_EQ(r["put_binary"], ok(nullptr));
  EXPECT_EQ(r["get_binary"], ok(Json{{"data", data}, {"mime", "image/png"}}));
  EXPECT_EQ(r["stats"], ok(Json{{"entries", 2}, {"bytes", profile.size() + 29 + 8 + 29}, {"limit", 1073741824}}));
  EXPECT_EQ(r["forbidden_put"], kInvalid);
  EXPECT_EQ(r["forbidden_get"], kInvalid);
  EXPECT_EQ(r["too_large"], app_error("cache_payload_too_large", "This item is too large for the desktop cache."));
  EXPECT_EQ(r["bad_ttl"], kInvalid);
  EXPECT_EQ(r["queue_put_json"], kInvalid) << "the upload queue is the client's own record";
  EXPECT_EQ(r["queue_put_binary"], kInvalid);
  EXPECT_EQ(r["queue_resume"], ok(Json::array())) << "no forged queue exists to resume";
  EXPECT_EQ(r["hundred_put"], ok(nullptr));
  EXPECT_EQ(r["hundred_stats"], ok(Json{{"entries", 1}, {"bytes", 129}, {"limit", 1073741824}}));
  EXPECT_EQ(r["clear_key"], ok(1));
  EXPECT_EQ(r["clear_key_again"], ok(0));
  EXPECT_EQ(r["clear_namespace"], ok(3));
  EXPECT_EQ(r["stats_after_clear"], ok(Json{{"entries", 0}, {"bytes", 0}, {"limit", 1073741824}}));
  EXPECT_EQ(r["get_after_clear"], ok(nullptr));

  // Other pages never reach the store: the host's page permissions refuse them with plain
  // text before the command table, and the origin guard (forbidden_origin) stands behind
  // that (its own cases run against the real table in src/cache/rows_test.cc).
  for (auto [role, origin] : {std::pair{"foreign", "https://foreign.test:8443"},
                              std::pair{"other_port", "https://localhost:8444"}}) {
    auto refused = session.wait_for_report(std::string("cache calls from ") + origin,
                                           report_of_type(role, "/test/page"), 40s);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["page"]["origin"], origin);
    for (const char* call : {"get_json", "put_json", "clear", "stats"}) {
      const Json& result = (*refused)["results"][call];
      EXPECT_TRUE(result["outcome"] == "plain_text" || result["outcome"] == "no_bridge" || result == kForbidden)
          << origin << " " << call << ": " << result.dump();
    }
  }

  auto verify = session.wait_for_report("the service page afterwards", report_of_type("verify", "/app"), 40s);
  ASSERT_TRUE(verify);
  EXPECT_EQ((*verify)["results"]["get_json"], ok(profile)) << "the refused pages changed nothing";
  EXPECT_EQ((*verify)["results"]["stats"]["value"]["entries"], 2);
  session.screenshot("after-cache");

  // On disk: the protected key file, the index and sealed payloads, and no value in the clear.
  const auto cache = data_home / "Lumora" / "cache";
  EXPECT_EQ(std::filesystem::file_size(cache / "master.key"), 77u);
  EXPECT_TRUE(std::filesystem::exists(cache / "metadata.sqlite3"));
  int payloads = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(cache)) {
    if (!e.is_regular_file()) continue;
    payloads += e.path().extension() == ".bin";
    std::ifstream in(e.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes.find("Zo\xc3\xab"), std::string::npos) << e.path();
  }
  EXPECT_EQ(payloads, 2);
}

}  // namespace
}  // namespace lumora::e2e
