#pragma once
// Argument decoding, in the order the command declares its arguments. Failures are the
// bridge's own plain-text rejections, naming the argument and the command.

#include <expected>
#include <string>

#include "commands/command.h"

namespace lumora::commands {

// `args` is what the page passed: an object, or null/absent for "no arguments". Keys
// are case-sensitive; members the command does not declare are ignored. An optional
// argument may be absent or null. An unsigned integer is a JSON number that is whole,
// not negative and at most 2^64-1.
std::expected<Args, std::string> decode_args(const Command& command, const Json& args);

}  // namespace lumora::commands
