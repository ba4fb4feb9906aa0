// The window commands that act on the calling window: close, minimise, toggle maximise.
#include "commands/command.h"

namespace lumora::commands {
namespace {

std::expected<Json, AppError> host_failure() { return std::unexpected(AppError::of(ErrorCode::internal_error)); }

}  // namespace

std::vector<Command> window_commands() {
  std::vector<Command> rows;
  rows.push_back({"close_window", {}, {}, RunMode::Handler, [](const Args&, Context& context) {
                    // The close button's path: the exit handling decides whether the app ends.
                    if (!context.window.request_close()) return host_failure();
                    return std::expected<Json, AppError>(nullptr);
                  }});
  rows.push_back({"minimize_window", {}, {}, RunMode::Handler, [](const Args&, Context& context) {
                    if (!context.window.minimize()) return host_failure();
                    return std::expected<Json, AppError>(nullptr);
                  }});
  rows.push_back({"toggle_maximize", {}, {}, RunMode::Handler, [](const Args&, Context& context) {
                    auto maximized = context.window.is_maximized();
                    if (!maximized) return host_failure();
                    const bool wanted = !*maximized;
                    if (!context.window.set_maximized(wanted)) return host_failure();
                    return std::expected<Json, AppError>(wanted);  // the new state
                  }});
  return rows;
}

}  // namespace lumora::commands
