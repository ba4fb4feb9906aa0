/*
 * Checks the fault rules in two stages: what the parser refuses and how a rule survives the trip
 * through JSON, then how the table spends rules on requests. The table tests call take directly
 * with method, path and api, so no server is involved. Order matters in them, since each matching
 * call uses up part of a rule.
 */
#include "tools/devservice/faults.h"

#include <gtest/gtest.h>

namespace lumora::devservice {
namespace {

// Uses EXPECT because the fatal ASSERT macros need a function returning void. If parsing fails,
// the test is marked failed and goes on with a default rule.
FaultRule rule(std::string_view text) {
  auto parsed = parse_fault_rule(Json::parse(text));
  EXPECT_TRUE(parsed.has_value()) << text << ": " << (parsed ? std::string() : parsed.error());
  return parsed.value_or(FaultRule{});
}

TEST(FaultRules, RefusesRulesThatWouldSilentlyDoNothingOrSomethingElse) {
  struct Case {
    const char* rule;
    const char* error_mentions;
  } cases[] = {
      {R"({"path":"/app"})", "needs status, drop, reset or delay_ms"},
      {R"({"path":"/app","stauts":503})", "unknown member stauts"},
      {R"({"status":99})", "status"},
      {R"({"status":600})", "status"},
      {R"({"status":"503"})", "status"},
      {R"({"status":503,"drop":true})", "exclude"},
      {R"({"status":503,"reset":true})", "exclude"},
      {R"({"drop":true,"reset":true})", "exclude"},
      {R"({"reset":1})", "reset"},
      {R"({"status":503,"count":0})", "count"},
      {R"({"status":503,"count":-2})", "count"},
      {R"({"status":503,"always":true,"count":2})", "exclude"},
      {R"({"delay_ms":0})", "delay_ms"},
      {R"({"drop":"yes"})", "drop"},
      {R"({"path":5,"status":500})", "path"},
      {R"([{"status":500}])", "object"},
  };
  // The error must also mention the expected words, so a rule refused for some other reason does
  // not pass. The ASSERT guards the line after it, which may read error() only when there is no
  // value.
  for (const auto& c : cases) {
    auto parsed = parse_fault_rule(Json::parse(c.rule));
    ASSERT_FALSE(parsed.has_value()) << c.rule;
    EXPECT_NE(parsed.error().find(c.error_mentions), std::string::npos) << c.rule << " -> " << parsed.error();
  }
}

TEST(FaultRules, RoundTripThroughJson) {
  for (const char* text : {R"({"method":"POST","path":"/","api":"upload_chunk","status":503,"count":4})",
                           R"({"path":"/app","delay_ms":1500,"skip":1,"always":true})",
                           R"({"api":"upload_status","drop":true})",
                           R"({"api":"upload_chunk","reset":true,"always":true})"}) {
    FaultRule first = rule(text);
    FaultRule again = rule(first.to_json().dump());
    // The rules are compared in their JSON form because FaultRule defines no equality operator.
    EXPECT_EQ(first.to_json(), again.to_json()) << text;
  }
}

TEST(FaultTable, CountsSkipsAndMatchesOnMethodPathAndApi) {
  FaultTable table;
  table.add(rule(R"({"method":"POST","path":"/","api":"upload_chunk","status":503,"skip":1,"count":2})"));

  // The first three requests each differ in one matching member and must leave skip untouched;
  // otherwise the fourth would already get the fault.
  EXPECT_FALSE(table.take("POST", "/", "upload_status")) << "another api";
  EXPECT_FALSE(table.take("GET", "/", "upload_chunk")) << "another method";
  EXPECT_FALSE(table.take("POST", "/app", "upload_chunk")) << "another path";
  EXPECT_FALSE(table.take("POST", "/", "upload_chunk")) << "the skipped first request";
  for (int i = 0; i < 2; ++i) {
    auto fault = table.take("POST", "/", "upload_chunk");
    ASSERT_TRUE(fault) << "use " << i;
    EXPECT_EQ(fault->status, 503);
  }
  EXPECT_FALSE(table.take("POST", "/", "upload_chunk")) << "used up";
  // The second use brought count from 2 to 0, which removes the rule rather than leaving it spent
  // in the list.
  EXPECT_TRUE(table.rules().empty());
}

TEST(FaultTable, FirstMatchingRuleDecidesAndAlwaysLastsUntilCleared) {
  FaultTable table;
  table.add(rule(R"({"path":"/app","delay_ms":10})"));
  table.add(rule(R"({"path":"/app","drop":true,"always":true})"));

  // Both rules match, and the earlier one decides. Its count defaults to 1, so this single call
  // removes it and the calls in the loop reach the second rule.
  auto first = table.take("GET", "/app", "");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->delay_ms, 10);
  EXPECT_FALSE(first->drop);
  for (int i = 0; i < 5; ++i) {
    auto later = table.take("GET", "/app", "");
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->drop);
  }
  table.clear();
  EXPECT_FALSE(table.take("GET", "/app", ""));
}

}  // namespace
}  // namespace lumora::devservice
