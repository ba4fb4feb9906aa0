// libFuzzer target: strict JSON wire records. Beyond "no crash, no sanitizer report": a
// record that parses is one object without repeated names, its compact text parses back to
// the same value, and the typed readers answer for every member without throwing. The
// lenient reader builds exactly the value nlohmann's own parser builds (member order, and
// for a repeated name its first place with its last value), and agrees with the strict
// reader except on repeated names and on what is not an object.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void read_every_member(const lumora::Json& object) {
  lumora::RecordReader read(object);
  for (const auto& [name, value] : object.items()) {
    require(read.has(name));
    (void)read.string(name);
    (void)read.u64(name);
    (void)read.i64(name);
    (void)read.boolean(name);
    (void)read.strings(name);
    (void)read.optional_string(name);
  }
  (void)read.string("\xff not a member");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto record = lumora::parse_json_record(text);
  if (record) {
    require(record->is_object());
    read_every_member(*record);
    const std::string again = lumora::to_json_text(*record);
    auto reparsed = lumora::parse_json_record(again);
    require(reparsed.has_value());
    require(lumora::to_json_text(*reparsed) == again);
  }

  // The lenient reader with a shallow limit must agree with the strict one on syntax.
  auto value = lumora::parse_json(text, {.max_depth = 8, .reject_duplicate_keys = false});
  if (record && value) require(value->is_object());
  if (value) (void)lumora::to_json_text(*value);

  auto lenient = lumora::parse_json(text);
  if (record) require(lenient && *lenient == *record);
  if (lenient) {
    const lumora::Json theirs = lumora::Json::parse(text, nullptr, /*allow_exceptions=*/false);
    require(!theirs.is_discarded() && theirs == *lenient);
    // Text that reads leniently fails the strict reader only for a repeated name or its shape.
    if (!record)
      require(record.error() == lumora::JsonError::DuplicateKey || record.error() == lumora::JsonError::NotObject);
  }
  return 0;
}
