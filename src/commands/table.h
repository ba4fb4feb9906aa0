#pragma once
// The command table: name -> calling window -> state -> arguments -> origin guard -> body.
// Nothing of a command runs before its arguments decoded and the guard passed.

#include <functional>
#include <string_view>
#include <vector>

#include "commands/command.h"
#include "core/thread_pool.h"

namespace lumora::commands {

// Every application command this build holds: window_commands(), cache_commands(),
// upload_commands(), update_commands(), migration_commands(), auth_commands() on Linux; the
// Windows build leaves out the rows whose features need the HTTP engine.
std::vector<Command> application_rows();

class CommandTable {
 public:
  // Task commands run on `tasks`, wait commands on `waits`.
  // REQUIRES: state, services and both pools outlive the table and every call in flight.
  CommandTable(std::vector<Command> rows, const StateRegistry& state, host::Services& services, ThreadPool& tasks,
               ThreadPool& waits);
  // A table whose wait commands share the task executor (tests of other commands).
  CommandTable(std::vector<Command> rows, const StateRegistry& state, host::Services& services, ThreadPool& tasks)
      : CommandTable(std::move(rows), state, services, tasks, tasks) {}

  // Handles one call. `answer` runs exactly once: before handle() returns for handler
  // commands and for calls refused up front (also a task or wait command that its full
  // pool refuses: invalid_request); on a pool thread for task and wait commands.
  // REQUIRES: `window` (when not null) lives until the call is answered.
  void handle(std::string_view name, const Json& args, host::Window* window, std::function<void(Outcome)> answer);

  const Command* find(std::string_view name) const;

 private:
  Outcome run(const Command& command, const Json& args, host::Window* window);

  std::vector<Command> rows_;
  const StateRegistry& state_;
  host::Services& services_;
  ThreadPool& tasks_;
  ThreadPool& waits_;
};

}  // namespace lumora::commands
