#pragma once
// Strict JSON reading on nlohmann/json. Every reader here returns a value or an error;
// no library exception escapes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumora {

using Json = nlohmann::ordered_json;  // keeps member order, so payloads serialise as built

enum class JsonError {
  Syntax,          // not exactly one JSON value followed only by white space
  TooDeep,         // more nested arrays and objects than the limit
  DuplicateKey,    // a member name repeated within one object (strict reads only)
  NotObject,       // a record is not a JSON object
  MissingMember,   // a required member is absent
  WrongType,       // a member has another JSON type than the record needs
};

std::string_view describe(JsonError error);

struct JsonLimits {
  // Arrays and objects nested deeper than this fail; 127 levels pass.
  int max_depth = 127;
  bool reject_duplicate_keys = false;
};

// Parses exactly one JSON value; only white space may follow it.
std::expected<Json, JsonError> parse_json(std::string_view text, JsonLimits limits = {});

// Parses a wire record: one object, repeated member names refused.
std::expected<Json, JsonError> parse_json_record(std::string_view text);

// Compact serialisation; invalid UTF-8 in strings is replaced, never thrown.
std::string to_json_text(const Json& value);

// Typed member access for records read from the wire or from disk.
// REQUIRES: object outlives the reader.
class RecordReader {
 public:
  explicit RecordReader(const Json& object) : object_(object) {}

  bool is_object() const { return object_.is_object(); }
  bool has(std::string_view name) const;

  std::expected<std::string, JsonError> string(std::string_view name) const;
  std::expected<std::uint64_t, JsonError> u64(std::string_view name) const;
  std::expected<std::int64_t, JsonError> i64(std::string_view name) const;
  std::expected<bool, JsonError> boolean(std::string_view name) const;
  std::expected<std::vector<std::string>, JsonError> strings(std::string_view name) const;
  // Absent or null gives std::nullopt; any other non-string is WrongType.
  std::expected<std::optional<std::string>, JsonError> optional_string(std::string_view name) const;

 private:
  std::expected<const Json*, JsonError> member(std::string_view name) const;
  const Json& object_;
};

}  // namespace lumora
