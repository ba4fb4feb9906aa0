// The update commands: check, install, status. The update service's own errors become the
// page's AppError here, once; its failures during a check travel in the state instead.
#include "commands/command.h"
#include "updater/manager.h"
#include "upload/manager.h"

namespace lumora::commands {
namespace {

using updater::UpdateError;
using updater::UpdateManager;
using Result = std::expected<Json, AppError>;

// Turns the update service's results into what the page receives. Each row fetches the
// UpdateManager from the state registry and calls it. A check or an install passes its result
// through state_result, which gives the state as JSON or maps the error here. Internal leaves the
// switch for the shared return, as would a value outside the enum.
AppError to_app_error(UpdateError error) {
  switch (error) {
    case UpdateError::NotConfigured: return AppError::of(ErrorCode::updater_not_configured);
    case UpdateError::UploadsActive: return AppError::of(ErrorCode::uploads_active);
    case UpdateError::NotReady: return AppError::update_not_ready();
    case UpdateError::Gone: return AppError::update_gone();
    case UpdateError::Internal: break;
  }
  return AppError::of(ErrorCode::internal_error);
}

Result state_result(std::expected<updater::UpdateState, UpdateError> state) {
  if (!state) return std::unexpected(to_app_error(state.error()));
  return state->to_json();
}

}  // namespace

std::vector<Command> update_commands() {
  std::vector<Command> rows;

  // The third field marks force as optional, and leaving it out means false. The check runs as a
  // Task, not in the handler.
  rows.push_back({"check_update",
                  {{"force", ArgType::Boolean, true}},
                  {needs<UpdateManager>("manager")},
                  RunMode::Task,
                  [](const Args& args, Context& context) -> Result {
                    return state_result(context.state.get<UpdateManager>()->run_update_check(
                        args.optional_boolean("force").value_or(false)));
                  }});

  rows.push_back({"install_update",
                  {},
                  {needs<UpdateManager>("manager"), needs<upload::UploadManager>("uploads")},
                  RunMode::Handler,
                  [](const Args&, Context& context) -> Result {
                    // The upload count is read first and handed over, so the update manager can
                    // refuse with UploadsActive without knowing the upload manager. It is a
                    // snapshot: a later upload is not in it.
                    auto uploads = context.state.get<upload::UploadManager>()->combined_upload_count();
                    return state_result(context.state.get<UpdateManager>()->install_update(uploads));
                  }});

  // status() returns a state and not an expected, so there is no error to map.
  rows.push_back({"updater_status", {}, {needs<UpdateManager>("manager")}, RunMode::Handler,
                  [](const Args&, Context& context) -> Result {
                    return context.state.get<UpdateManager>()->status().to_json();
                  }});
  return rows;
}

}  // namespace lumora::commands
