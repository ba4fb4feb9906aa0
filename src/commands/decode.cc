/*
 * Turns what the page passed into an Args for one command, or into the text of a rejection.
 * decode_args walks the declared arguments in order and stops at the first that is missing or
 * mistyped, with has_type as the judge and type_name wording the refusal. The checks in the Args
 * accessors rest on this verdict, so a form newly accepted here must be readable there too.
 */
#include "commands/decode.h"

#include <cmath>

namespace lumora::commands {
namespace {

bool is_u64(const Json& value) {
  if (value.is_number_unsigned()) return true;
  if (value.is_number_integer()) return value.get<std::int64_t>() >= 0;
  if (value.is_number_float()) {
    // A page's JSON.stringify writes 1e21 and up in exponent form; whole values that fit
    // are still integers, fractions and anything past 2^64-1 are not.
    const double number = value.get<double>();
    // The bound is 2^64 and exclusive, because 2^64-1 has no exact double. 1e3 passes as 1000,
    // while 1.5 fails the floor test and 1e20 the bound.
    return std::isfinite(number) && number >= 0 && std::floor(number) == number && number < 18446744073709551616.0;
  }
  return false;
}

bool has_type(const Json& value, ArgType type) {
  switch (type) {
    case ArgType::String: return value.is_string();
    case ArgType::UnsignedInteger: return is_u64(value);
    case ArgType::Boolean: return value.is_boolean();
    case ArgType::StringArray:
      if (!value.is_array()) return false;
      // An empty array has no item to fail on and passes.
      for (const auto& item : value)
        if (!item.is_string()) return false;
      return true;
  }
  return false;
}

std::string_view type_name(ArgType type) {
  switch (type) {
    case ArgType::String: return "a string";
    case ArgType::UnsignedInteger: return "an unsigned integer";
    case ArgType::Boolean: return "a boolean";
    case ArgType::StringArray: return "an array of strings";
  }
  return "a value";
}

}  // namespace

std::expected<Args, std::string> decode_args(const Command& command, const Json& args) {
  const std::string name(command.name);
  if (!args.is_null() && !args.is_object())
    return std::unexpected("Command " + name + " needs its arguments as an object.");
  // Null becomes an empty object, so one loop serves both: a command without required arguments
  // accepts it, another names its first required one as missing.
  const Json object = args.is_null() ? Json::object() : args;
  for (const ArgSpec& arg : command.args) {
    auto it = object.find(arg.name);
    const bool missing = it == object.end() || it->is_null();
    if (missing) {
      if (arg.optional) continue;
      return std::unexpected("Command " + name + " is missing the required argument " + std::string(arg.name) + ".");
    }
    if (!has_type(*it, arg.type))
      return std::unexpected("Command " + name + " needs the argument " + std::string(arg.name) + " as " +
                             std::string(type_name(arg.type)) + ".");
  }
  return Args(object);
}

}  // namespace lumora::commands
