#pragma once
// The upload protocol's cases against a misbehaving service: one small upload per case, the
// development service's fault rules making it misbehave, and how the upload must end. One
// table for every system the client builds for; each runs it against its own fixture
// (the service in the test process on Linux, the Linux service on loopback under Wine).

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/json.h"
#include "upload/queue.h"
#include "upload/testing/upload_test_support.h"

namespace lumora::upload::testing {

struct FaultCase {
  const char* name;
  std::vector<std::string> faults;
  std::string expected_event;  // "complete" or the failure code
  std::string expected_text;   // the failure message or the file id ("" = do not check, "null" = null)
  int status_requests;
  int chunk_requests;
};

inline void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

// A status reply padded with spaces to `total` bytes.
inline std::string padded_status(std::size_t total) {
  std::string body = R"({"received":[],"complete":false})";
  body.append(total - body.size(), ' ');
  return to_json_text(Json{{"api", "upload_status"}, {"status", 200}, {"content_type", "application/json"}, {"body", body}});
}

inline std::vector<FaultCase> protocol_fault_cases() {
  return {
      FaultCase{"four_503_then_200", {R"({"api":"upload_chunk","status":503,"count":4})"}, "complete", "", 1, 5},
      FaultCase{"five_503",
                {R"({"api":"upload_chunk","status":503,"count":5,"content_type":"application/json","body":"{\"error\":\"Busy now.\"}"})"},
                "server_error", "Busy now.", 1, 5},
      FaultCase{"five_503_without_text", {R"({"api":"upload_chunk","status":503,"count":5})"}, "server_error",
                "The server rejected this upload.", 1, 5},
      FaultCase{"status_401", {R"({"api":"upload_status","status":401})"}, "session_expired",
                "Refreshing your desktop upload session\u2026", 1, 0},
      FaultCase{"chunk_401", {R"({"api":"upload_chunk","status":401})"}, "session_expired", "", 1, 1},
      FaultCase{"chunk_404", {R"({"api":"upload_chunk","status":404})"}, "server_error", "The server rejected this upload.", 1, 1},
      FaultCase{"error_member",
                {R"({"api":"upload_chunk","status":200,"content_type":"application/json","body":"{\"error\":\"Quota exceeded.\"}"})"},
                "server_error", "Quota exceeded.", 1, 1},
      FaultCase{"status_error_member",
                {R"({"api":"upload_status","status":200,"content_type":"application/json","body":"{\"error\":\"Folder is gone.\"}"})"},
                "server_error", "Folder is gone.", 1, 0},
      FaultCase{"status_complete",
                {R"({"api":"upload_status","status":200,"content_type":"application/json","body":"{\"complete\":true,\"file_id\":\"file_x\"}"})"},
                "complete", "file_x", 1, 0},
      FaultCase{"received_covers_all",
                {R"({"api":"upload_status","status":200,"content_type":"application/json","body":"{\"received\":[0]}"})"},
                "complete", "null", 1, 0},
      FaultCase{"received_beyond_last_chunk",
                {R"({"api":"upload_status","status":200,"content_type":"application/json","body":"{\"received\":[1,7]}"})"},
                "complete", "", 1, 1},
      FaultCase{"reply_of_exactly_1_MiB", {padded_status(1048576)}, "complete", "", 1, 1},
      FaultCase{"reply_of_1_MiB_and_1", {padded_status(1048577)}, "upload_failed", "", 1, 0},
      FaultCase{"reply_not_json",
                {R"({"api":"upload_chunk","status":200,"body":"<html>"})"}, "upload_failed", "", 1, 1},
      FaultCase{"drop_then_answer", {R"({"api":"upload_chunk","drop":true,"count":2})"}, "complete", "", 1, 3},
  };
}

// Runs one case: `fixture` offers add_fault, enqueue, events, manager, requests and scratch
// against a service that has no fault rule and has counted no request yet.
template <class Fixture>
void expect_end_as_the_service_answers(const FaultCase& c, Fixture& fixture) {
  for (const auto& fault : c.faults) fixture.add_fault(fault);
  auto id = fixture.enqueue(write_test_file(fixture.scratch() / "one", 1));
  auto end = fixture.events().wait_for_end(id);
  ASSERT_TRUE(end);
  if (c.expected_event == "complete") {
    ASSERT_EQ(end->name, "desktop://upload-complete") << end->payload.dump();
    if (c.expected_text == "null") {
      EXPECT_TRUE(end->payload["fileId"].is_null());
    } else if (!c.expected_text.empty()) {
      EXPECT_EQ(end->payload["fileId"], c.expected_text);
    }
  } else {
    ASSERT_EQ(end->name, "desktop://upload-failed");
    EXPECT_EQ(end->payload["code"], c.expected_event);
    if (!c.expected_text.empty()) {
      EXPECT_EQ(end->payload["message"], c.expected_text);
    }
    EXPECT_EQ(fixture.manager().queue().load("ns")->at(0).state, QueueItemState::Failed);
  }
  EXPECT_EQ(fixture.requests("upload_status"), static_cast<std::uint64_t>(c.status_requests));
  EXPECT_EQ(fixture.requests("upload_chunk"), static_cast<std::uint64_t>(c.chunk_requests));
}

}  // namespace lumora::upload::testing
