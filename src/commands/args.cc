// Accessors over an argument object that decode_args has already checked, so a type
// mismatch here is a broken invariant, not an error value.
#include <cmath>

#include "commands/command.h"
#include "core/check.h"

namespace lumora::commands {
namespace {

// Takes the same three number forms that is_u64 in decode.cc lets through. The unsigned form is
// tested first because the value may exceed the signed range: 18446744073709551615 read as int64
// would not come out as itself.
std::uint64_t to_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    LUMORA_CHECK(value.get<std::int64_t>() >= 0);
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  LUMORA_CHECK(value.is_number_float());
  // The cast is defined because decoding has already refused fractions, negatives and anything
  // from 2^64 up; 1e3 arrives here as 1000.0 and becomes 1000.
  return static_cast<std::uint64_t>(value.get<double>());
}

std::vector<std::string> to_strings(const Json& value) {
  LUMORA_CHECK(value.is_array());
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    LUMORA_CHECK(item.is_string());
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

// Folds null into absent, so the optional accessors answer nullopt for both and the required ones
// trip their check. The pointer leads into object_ and is good only while this Args lives.
const Json* Args::find(std::string_view name) const {
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(name);
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string Args::string(std::string_view name) const {
  const Json* value = find(name);
  LUMORA_CHECK(value && value->is_string());
  return value->get<std::string>();
}

// Absence is the one way to get nullopt; a value of another type still trips the check rather than
// passing for a missing one.
std::optional<std::string> Args::optional_string(std::string_view name) const {
  const Json* value = find(name);
  if (!value) return std::nullopt;
  LUMORA_CHECK(value->is_string());
  return value->get<std::string>();
}

std::uint64_t Args::u64(std::string_view name) const {
  const Json* value = find(name);
  LUMORA_CHECK(value);
  return to_u64(*value);
}

std::optional<std::uint64_t> Args::optional_u64(std::string_view name) const {
  const Json* value = find(name);
  if (!value) return std::nullopt;
  return to_u64(*value);
}

bool Args::boolean(std::string_view name) const {
  const Json* value = find(name);
  LUMORA_CHECK(value && value->is_boolean());
  return value->get<bool>();
}

std::optional<bool> Args::optional_boolean(std::string_view name) const {
  const Json* value = find(name);
  if (!value) return std::nullopt;
  LUMORA_CHECK(value->is_boolean());
  return value->get<bool>();
}

std::vector<std::string> Args::strings(std::string_view name) const {
  const Json* value = find(name);
  LUMORA_CHECK(value);
  return to_strings(*value);
}

// An empty array is present, so it gives an empty vector and not nullopt.
std::optional<std::vector<std::string>> Args::optional_strings(std::string_view name) const {
  const Json* value = find(name);
  if (!value) return std::nullopt;
  return to_strings(*value);
}

}  // namespace lumora::commands
