#pragma once
// One page command as the command table describes it: its name, its arguments in
// decoding order, the state objects it needs, where it runs, and its body. The table
// (commands/table.cc) decodes, looks up state and runs the origin guard before any body
// runs, so a body only ever sees well-typed arguments from an allowed page.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "auth/sign_in.h"
#include "core/app_error.h"
#include "core/json.h"
#include "core/state_registry.h"
#include "host/services.h"

namespace lumora::commands {

enum class ArgType { String, UnsignedInteger, Boolean, StringArray };

struct ArgSpec {
  std::string_view name;  // exactly as the page sends it (camelCase)
  ArgType type;
  bool optional = false;  // optional = absent or null
};

// A state object the command receives, named as the plain-text rejection names it.
struct StateSpec {
  std::string_view parameter;  // "store", "manager", "uploads", "protection"
  std::function<bool(const StateRegistry&)> present;
};

template <class T>
StateSpec needs(std::string_view parameter) {
  return {parameter, [](const StateRegistry& state) { return state.get<T>() != nullptr; }};
}

enum class RunMode {
  Handler,  // runs to completion inside the call
  Task,     // runs on the task executor; the call is answered when it ends
  Wait,     // like Task, for bodies that wait on a person or the browser (a dialog, a
            // sign-in): they run on a pool of their own, so that however many the page
            // starts, the task executor stays free for uploads and the other task commands
};

// The argument object after decoding. REQUIRES for every accessor: the argument was
// declared with that type (and, for the non-optional accessors, as required).
class Args {
 public:
  explicit Args(Json object) : object_(std::move(object)) {}

  std::string string(std::string_view name) const;
  std::optional<std::string> optional_string(std::string_view name) const;
  std::uint64_t u64(std::string_view name) const;
  std::optional<std::uint64_t> optional_u64(std::string_view name) const;
  bool boolean(std::string_view name) const;
  std::optional<bool> optional_boolean(std::string_view name) const;
  std::vector<std::string> strings(std::string_view name) const;
  std::optional<std::vector<std::string>> optional_strings(std::string_view name) const;

  const Json& json() const { return object_; }

 private:
  const Json* find(std::string_view name) const;  // nullptr when absent or null
  Json object_;
};

// What a body may reach: the calling window, the application state, the host services.
struct Context {
  host::Window& window;
  const StateRegistry& state;
  host::Services& services;
};

using Body = std::function<std::expected<Json, AppError>(const Args&, Context&)>;

struct Command {
  std::string_view name;
  std::vector<ArgSpec> args;
  std::vector<StateSpec> states;
  RunMode mode = RunMode::Handler;
  Body body;
};

// How a call ends: a JSON result, an AppError (sent in its wire form), or the bridge's
// own plain-text rejection.
using Rejection = std::variant<AppError, std::string>;
using Outcome = std::expected<Json, Rejection>;

// Each feature contributes its rows; table.cc joins them into the one table.
std::vector<Command> window_commands();
std::vector<Command> cache_commands();
std::vector<Command> upload_commands();
std::vector<Command> migration_commands();
std::vector<Command> update_commands();
std::vector<Command> auth_commands();

// The page error of a failed sign-in step.
AppError sign_in_error(auth::SignInError error);

}  // namespace lumora::commands
