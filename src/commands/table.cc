/*
 * Takes a page's call from its command name to one answer. handle() finds the row and chooses the
 * thread: the caller's for handler commands, a pool's for task and wait commands. Either way run()
 * then makes the checks, calls the body and folds refusals, body errors and exceptions into one
 * Outcome. The rows stay unchanged after construction, which lets a queued job keep a plain
 * pointer to its row.
 */
#include "commands/table.h"

#include <exception>
#include <memory>

#include "commands/decode.h"
#include "commands/origin_guard.h"

namespace lumora::commands {

std::vector<Command> application_rows() {
  // The features whose rows this build holds, in table order (src/commands/CMakeLists.txt).
  std::vector<Command> rows;
  // The build supplies the macro as a comma-separated list of functions; they must share one type
  // for the braced list to be deduced.
  for (auto feature_rows : {LUMORA_COMMAND_ROW_FUNCTIONS})
    for (auto& row : feature_rows()) rows.push_back(std::move(row));
  return rows;
}

CommandTable::CommandTable(std::vector<Command> rows, const StateRegistry& state, host::Services& services,
                           ThreadPool& tasks, ThreadPool& waits)
    : rows_(std::move(rows)), state_(state), services_(services), tasks_(tasks), waits_(waits) {}

// Exact, case-sensitive match in row order, so the first of two rows with one name wins. Returns
// null for an unknown name.
const Command* CommandTable::find(std::string_view name) const {
  for (const auto& row : rows_)
    if (row.name == name) return &row;
  return nullptr;
}

void CommandTable::handle(std::string_view name, const Json& args, host::Window* window,
                          std::function<void(Outcome)> answer) {
  const Command* command = find(name);
  if (!command) {
    answer(std::unexpected(Rejection("Command " + std::string(name) + " not found.")));
    return;
  }
  if (command->mode != RunMode::Handler) {
    ThreadPool& pool = command->mode == RunMode::Wait ? waits_ : tasks_;
    // Shared because two paths may need the callback: the posted job, or the refusal below when
    // post() returns false. Moving it into the job alone would leave nothing to answer with. The
    // job copies args, since the caller's reference may end before it runs.
    auto shared = std::make_shared<std::function<void(Outcome)>>(std::move(answer));
    // A pool refuses once its queue is full: only a page flooding it gets there.
    if (!pool.post([this, command, args, window, shared] { (*shared)(run(*command, args, window)); }))
      (*shared)(std::unexpected(Rejection(AppError::of(ErrorCode::invalid_request))));
    return;
  }
  answer(run(*command, args, window));
}

Outcome CommandTable::run(const Command& command, const Json& args, host::Window* window) {
  const std::string name(command.name);
  if (!window) return std::unexpected(Rejection("Command " + name + " must be called from a desktop window."));
  // Stops at the first absent state and names it, so a body may use the states its row lists
  // without testing for them.
  for (const StateSpec& needed : command.states)
    if (!needed.present(state_))
      return std::unexpected(Rejection("Command " + name + " cannot reach its state " +
                                       std::string(needed.parameter) + "."));
  auto decoded = decode_args(command, args);
  if (!decoded) return std::unexpected(Rejection(std::move(decoded.error())));
  // Comes after decoding, so a foreign page with bad arguments gets the decoding error and the
  // window's address is not read.
  if (auto allowed = check_origin(*window); !allowed) return std::unexpected(Rejection(std::move(allowed.error())));

  Context context{*window, state_, services_};
  try {
    auto result = command.body(*decoded, context);
    if (!result) return std::unexpected(Rejection(std::move(result.error())));
    return std::move(*result);
  } catch (const std::exception&) {
    // A library exception that escaped a body must still end the page's call once.
    return std::unexpected(Rejection(AppError::of(ErrorCode::internal_error)));
  }
}

}  // namespace lumora::commands
