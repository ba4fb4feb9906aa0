// libFuzzer target: the bridge call as the page's script sends it, through everything the
// host and the command table do with it before a command body runs: the host's intake for
// the service page and for a foreign one, the call record, the page checks on the address it
// reports, and argument decoding for commands of every argument shape. An answer must
// always encode to JSON that reads back, and a foreign sender is refused whatever it sends.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "commands/decode.h"
#include "core/json.h"
#include "config/config.h"
#include "host/bridge_intake.h"
#include "host/bridge_protocol.h"
#include "host/page_origin.h"
#include "host/permissions.h"

namespace {

using lumora::commands::ArgSpec;
using lumora::commands::ArgType;

void require(bool condition) {
  if (!condition) std::abort();
}

// The argument shapes of the command table, one command per shape.
const lumora::commands::Command& shaped_command(std::size_t which) {
  static const lumora::commands::Command commands[] = {
      {.name = "cache_put_json",
       .args = {{"namespace", ArgType::String},
                {"key", ArgType::String},
                {"value", ArgType::String},
                {"ttlSeconds", ArgType::UnsignedInteger}}},
      {.name = "upload_dropped_paths",
       .args = {{"paths", ArgType::StringArray},
                {"dropId", ArgType::String, true},
                {"folder", ArgType::String},
                {"nativeKey", ArgType::String},
                {"namespace", ArgType::String}}},
      {.name = "resume_uploads",
       .args = {{"nativeKey", ArgType::String},
                {"namespace", ArgType::String},
                {"uploadIds", ArgType::StringArray, true}}},
      {.name = "check_update", .args = {{"force", ArgType::Boolean, true}}},
      {.name = "set_web_upload_count", .args = {{"count", ArgType::UnsignedInteger}}},
      {.name = "close_window", .args = {}},
  };
  return commands[which % std::size(commands)];
}

void check_answer(const lumora::host::CallAnswer& answer) {
  auto read = lumora::parse_json_record(lumora::host::encode_answer(answer));
  require(read.has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumora;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::string service =
      "https://" + std::string(config::kServiceHost) + ":" + std::to_string(config::kServicePort) + "/app";
  auto admitted = host::admit_call("main", service, text);
  if (!admitted) check_answer(std::unexpected(admitted.error()));
  auto foreign = host::admit_call("main", "https://foreign.test/", text);
  require(!foreign && std::holds_alternative<std::string>(foreign.error()));

  auto call = host::parse_bridge_call(text);
  if (!call) {
    check_answer(std::unexpected(call.error()));
    return 0;
  }
  (void)host::refuse_call("main", call->page, call->operation, call->command);
  (void)host::page_changed_during_call(call->page, "lumora://localhost/index.html");
  if (call->operation != host::BridgeOperation::Invoke) return 0;
  const auto& command = shaped_command(size);
  auto args = commands::decode_args(command, call->args);
  if (!args) {
    check_answer(std::unexpected(args.error()));
    return 0;
  }
  // Decoded arguments are read the way bodies read them; a wrong accessor would trip a check.
  for (const ArgSpec& arg : command.args) {
    switch (arg.type) {
      case ArgType::String:
        if (arg.optional) (void)args->optional_string(arg.name); else (void)args->string(arg.name);
        break;
      case ArgType::UnsignedInteger:
        if (arg.optional) (void)args->optional_u64(arg.name); else (void)args->u64(arg.name);
        break;
      case ArgType::Boolean:
        if (arg.optional) (void)args->optional_boolean(arg.name); else (void)args->boolean(arg.name);
        break;
      case ArgType::StringArray:
        if (arg.optional) (void)args->optional_strings(arg.name); else (void)args->strings(arg.name);
        break;
    }
  }
  check_answer(args->json());
  return 0;
}
