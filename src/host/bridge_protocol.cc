/*
 * Turns the JSON text of a page call into a BridgeCall and an outcome back into JSON text. Parsing
 * settles the fields shared by all kinds first, then branches on the kind and fills just the
 * members that kind uses, leaving the others at their defaults. A failure comes back as text for
 * the page, not as an exception from this code.
 */
#include "host/bridge_protocol.h"

namespace lumora::host {

std::expected<BridgeCall, std::string> parse_bridge_call(std::string_view text) {
  auto parsed = parse_json_record(text);
  if (!parsed) return std::unexpected("The desktop bridge received a malformed call.");
  RecordReader record(*parsed);
  auto kind = record.string("kind");
  auto page = record.string("page");
  // Required whatever the kind is, because admit_call compares the page with the address the view
  // shows now.
  if (!kind || !page) return std::unexpected("The desktop bridge received a malformed call.");

  BridgeCall call;
  call.page = std::move(*page);
  if (*kind == "invoke") {
    auto command = record.string("command");
    if (!command) return std::unexpected("The desktop bridge received a call without a command name.");
    call.operation = BridgeOperation::Invoke;
    call.command = std::move(*command);
    auto it = parsed->find("args");
    // Moves the value out of the parsed record, so args must not be read from it afterwards. Its
    // type is not checked here.
    call.args = it == parsed->end() ? Json(nullptr) : std::move(*it);
    return call;
  }
  if (*kind == "listen") {
    auto event = record.string("event");
    if (!event) return std::unexpected("The desktop bridge received a subscription without an event name.");
    call.operation = BridgeOperation::Listen;
    call.event = std::move(*event);
    return call;
  }
  if (*kind == "unlisten") {
    auto listener = record.u64("listener");
    if (!listener) return std::unexpected("The desktop bridge received an unsubscription without a listener.");
    call.operation = BridgeOperation::Unlisten;
    call.listener = *listener;
    return call;
  }
  return std::unexpected("The desktop bridge received a call of an unknown kind.");
}

std::string encode_answer(const CallAnswer& answer) {
  Json out = Json::object();
  if (answer) {
    out["ok"] = true;
    out["value"] = *answer;
  } else if (const auto* error = std::get_if<AppError>(&answer.error())) {
    out["ok"] = false;
    out["error"] = Json::object({{"code", std::string(code_name(error->code))}, {"message", error->message}});
  } else {
    out["ok"] = false;
    // A separate key from "error": the page script looks for "error" first and otherwise rejects
    // with this text.
    out["text"] = std::get<std::string>(answer.error());
  }
  return to_json_text(out);
}

}  // namespace lumora::host
