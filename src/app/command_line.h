#pragma once
// What `lumora` does with its arguments. Without any it starts the application; --help and
// --version print a short text and end; anything else is a usage error that never opens a
// window, so a mistyped option cannot start a second instance by surprise.

#include <cstdlib>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace lumora::app {

struct Invocation {
  bool start = true;  // false: print `out` and `err`, then end with `status`
  int status = 0;
  std::string out;
  std::string err;
};

using EnvironmentLookup = std::function<const char*(const char*)>;

// `args` are the arguments after the program name. `env` answers like std::getenv; it is
// asked where the data folder is, and nothing is created.
Invocation read_arguments(std::span<const std::string_view> args, const EnvironmentLookup& env = std::getenv);

}  // namespace lumora::app
