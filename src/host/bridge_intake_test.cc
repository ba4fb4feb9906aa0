#include "host/bridge_intake.h"

#include <gtest/gtest.h>

#include <vector>

#include "config/config.h"
#include "config/limits.h"

namespace lumora::host {
namespace {

const std::string kService = "https://" + std::string(config::kServiceHost) + ":" + std::to_string(config::kServicePort);
const std::string kForeign = "https://foreign.test/page";
const std::string kLocal = "lumora://localhost/index.html";

std::string invoke_from(const std::string& page, const std::string& command = "cache_stats") {
  return R"({"kind":"invoke","command":")" + command + R"(","args":{"namespace":"n"},"page":")" + page + "\"}";
}

// A call that is valid JSON of exactly `bytes` bytes (white space after the record).
std::string padded_to(std::string call, std::size_t bytes) {
  call.resize(bytes, ' ');
  return call;
}

// "ok", the refusal's text, or the AppError's code.
std::string outcome_of(const std::expected<BridgeCall, CallRefusal>& admitted) {
  if (admitted) return "ok";
  if (const auto* error = std::get_if<AppError>(&admitted.error())) return std::string(code_name(error->code));
  return std::get<std::string>(admitted.error());
}

constexpr const char* kNotThisPage = "This page may not use the desktop bridge.";
constexpr const char* kMalformed = "The desktop bridge received a malformed call.";

// A foreign page never reaches the JSON reader: whatever it sends, too large, too deep or not
// JSON at all, the answer is the refusal of the sender, never one that only reading could give.
TEST(BridgeIntakeTest, OtherPagesAreRefusedBeforeTheirTextIsRead) {
  const std::size_t limit = limits::kMaxBridgeCallBytes;
  const std::string too_deep = R"({"kind":"invoke","command":"cache_stats","args":)" + std::string(200, '[') +
                               std::string(200, ']') + R"(,"page":")" + kForeign + "\"}";
  struct Case {
    const char* name;
    std::string window;
    std::string address;
    std::string text;
    std::string expected;
  } cases[] = {
      {"foreign, not JSON", "main", kForeign, "{", kNotThisPage},
      {"foreign, too deep", "main", kForeign, too_deep, kNotThisPage},
      {"foreign, over the size limit and not JSON", "main", kForeign, std::string(limit + 1, '{'), kNotThisPage},
      {"foreign, a valid call", "main", kForeign, invoke_from(kForeign), kNotThisPage},
      {"another window, not JSON", "other", kService, "{", kNotThisPage},
      {"unreadable address, not JSON", "main", "not a url", "{", kNotThisPage},
      {"service page, not JSON", "main", kService, "{", kMalformed},
      {"service page, a valid call", "main", kService, invoke_from(kService), "ok"},
      {"local page, a valid call", "main", kLocal, invoke_from(kLocal, "close_window"), "ok"},
      {"service page, sent by a foreign document", "main", kService, invoke_from(kForeign),
       "The page changed during the call."},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome_of(admit_call(c.window, c.address, c.text)), c.expected) << c.name;
}

// The size limit holds for the pages that may call: at the limit a call is read, one byte
// past it the call is refused as an invalid request before it is read.
TEST(BridgeIntakeTest, ACallOfTheServicePageIsReadUpToTheSizeLimit) {
  const std::size_t limit = limits::kMaxBridgeCallBytes;
  EXPECT_EQ(outcome_of(admit_call("main", kService, padded_to(invoke_from(kService), limit))), "ok");
  EXPECT_EQ(outcome_of(admit_call("main", kService, padded_to(invoke_from(kService), limit + 1))), "invalid_request");
  EXPECT_EQ(outcome_of(admit_call("main", kService, std::string(limit + 1, '{'))), "invalid_request")
      << "refused for its size, not after reading it";
}

// The bridge's own bounds: kMaxCallsInFlight unanswered calls are taken, the next is not;
// the bytes of their text have a budget of their own; an answered call makes room again.
TEST(CallsInFlightTest, TakesCallsUpToEachBoundAndNoFurther) {
  const std::size_t max_calls = limits::kMaxCallsInFlight;
  const std::size_t max_bytes = limits::kMaxCallBytesInFlight;
  CallsInFlight in_flight(max_calls, max_bytes);
  std::vector<CallsInFlight::Ticket> tickets;
  for (std::size_t i = 0; i < max_calls; ++i) {
    auto ticket = in_flight.enter(100);
    ASSERT_TRUE(ticket) << "call " << i + 1 << " of " << max_calls;
    tickets.push_back(std::move(*ticket));
  }
  EXPECT_FALSE(in_flight.enter(100)) << "one call past the limit";
  EXPECT_FALSE(in_flight.enter(0)) << "an empty call counts as a call";
  tickets.pop_back();
  EXPECT_EQ(in_flight.calls(), max_calls - 1);
  EXPECT_TRUE(in_flight.enter(100)) << "an answered call makes room";  // and leaves again at once
  tickets.clear();
  EXPECT_EQ(in_flight.calls(), 0u);

  const std::size_t largest = limits::kMaxBridgeCallBytes;
  for (std::size_t i = 0; i + largest <= max_bytes; i += largest) {
    auto ticket = in_flight.enter(largest);
    ASSERT_TRUE(ticket) << "the largest calls fill the byte budget exactly";
    tickets.push_back(std::move(*ticket));
  }
  EXPECT_FALSE(in_flight.enter(1)) << "one byte past the budget";
  tickets.pop_back();
  auto last = in_flight.enter(largest);
  EXPECT_TRUE(last) << "room again once one is answered";
  EXPECT_FALSE(in_flight.enter(1));
}

}  // namespace
}  // namespace lumora::host
