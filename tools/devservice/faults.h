#pragma once
// Fault switches of the development service: a test asks for the next requests that match a
// rule to fail in a chosen way, so the client's retry and error paths run against real HTTP.
//
// A rule is one JSON object, sent with POST /test/faults (one object or an array of them):
//
//   matching (all optional; an absent member matches anything)
//     "method"   "GET", "POST", ...            exact, upper case
//     "path"     "/", "/app", ...              exact request path, without the query
//     "api"      "upload_chunk", ...           the value of the query parameter "api"
//   what happens (at least one)
//     "status"   100..599                      answer with this status and "body" (text,
//                "body", "content_type"         default empty) instead of the real handler
//     "drop"     true                          cut the connection: headers go out, the body
//                                              never completes, so the client sees a broken
//                                              transfer rather than an answer
//     "reset"    true                          close the connection without a byte of
//                                              answer, once the request's body was read
//                                              (https listeners), so the client sees a
//                                              request that got no response at all
//     "delay_ms" 1..600000                     wait first; without "status", "drop" or
//                                              "reset" the real handler answers afterwards
//   how often
//     "skip"     n >= 0 (default 0)            let the first n matching requests through
//     "count"    n >= 1 (default 1)            then act on the next n of them
//     "always"   true                          act on every matching request until cleared
//
// Rules are consulted in the order they were added; the first one that matches decides.
// DELETE /test/faults (or POST /test/faults/clear) clears them all; GET /test/faults lists
// what is left.
//
// Examples: {"path":"/", "api":"upload_chunk", "status":503, "count":4}
//           {"api":"upload_chunk", "reset":true, "always":true}

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace lumora::devservice {

struct FaultAction {
  int delay_ms = 0;
  std::optional<int> status;  // answer with this status instead of the real handler
  std::string body;
  std::string content_type = "text/plain";
  bool drop = false;
  bool reset = false;
};

struct FaultRule {
  std::optional<std::string> method;
  std::optional<std::string> path;
  std::optional<std::string> api;
  FaultAction action;
  std::uint64_t skip = 0;
  std::uint64_t count = 1;
  bool always = false;

  // The rule in the JSON form above; round-trips through parse_fault_rule.
  Json to_json() const;
};

// Reads one rule; the error text says which member is wrong. Unknown members are refused so
// that a misspelt switch fails the test that set it instead of silently doing nothing.
std::expected<FaultRule, std::string> parse_fault_rule(const Json& value);

// Thread-safe: request handlers on many threads consult it while tests add rules.
class FaultTable {
 public:
  void add(FaultRule rule);
  void clear();
  std::vector<FaultRule> rules() const;

  // Consumes one use of the first rule that matches the request; nullopt = no fault.
  // `api` is empty when the request has no "api" query parameter.
  std::optional<FaultAction> take(const std::string& method, const std::string& path,
                                  const std::string& api);

 private:
  mutable std::mutex mutex_;
  std::vector<FaultRule> rules_;
};

}  // namespace lumora::devservice
