#pragma once
// The wire between the bridge's privileged page script and the host: one JSON text per
// call, one JSON text per answer. Kept apart from the web-view code so it can be tested
// without a display.
//
// Call:   {"kind":"invoke","command":NAME,"args":VALUE,"page":ADDRESS}
//         {"kind":"listen","event":NAME,"page":ADDRESS}
//         {"kind":"unlisten","listener":ID,"page":ADDRESS}
// Answer: {"ok":true,"value":VALUE}
//         {"ok":false,"error":{"code":...,"message":...}}   an AppError
//         {"ok":false,"text":TEXT}                           the bridge's own refusal

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "core/app_error.h"
#include "core/json.h"

namespace lumora::host {

// What a page asks the bridge for.
enum class BridgeOperation {
  Invoke,    // an application command, named by `command`
  Listen,    // subscribe to an application event
  Unlisten,  // drop a subscription
};

// How one page call ends.
using CallAnswer = std::expected<Json, std::variant<AppError, std::string>>;

struct BridgeCall {
  BridgeOperation operation = BridgeOperation::Invoke;
  std::string command;  // Invoke
  Json args;            // Invoke: whatever the page passed (null when it passed nothing)
  std::string event;    // Listen
  std::uint64_t listener = 0;  // Unlisten
  std::string page;     // the calling document's address, as its own script saw it
};

// nullopt-like failure carries the plain text to answer with.
std::expected<BridgeCall, std::string> parse_bridge_call(std::string_view text);

std::string encode_answer(const CallAnswer& answer);

}  // namespace lumora::host
