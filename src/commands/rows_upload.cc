// The upload commands: starting uploads from the dialog and from drops, resuming,
// cancelling and counting them. Bodies run after decoding and the origin guard; upload
// errors become the page's AppError here, once.
#include "commands/rows_upload.h"

#include "commands/command.h"
#include "upload/manager.h"

namespace lumora::commands {
namespace {

using upload::UploadManager;
using Result = std::expected<Json, AppError>;

// Connects the page's upload commands to one UploadManager held in the state registry. Each row
// declares its arguments and run mode, and its body passes the decoded values to the manager.
// Calls that start or resume uploads answer with a list of ids through ids_result, and failures
// pass through to_app_error. The rows that need a dialog or the application check for it first,
// because those services are optional pointers.
std::shared_ptr<UploadManager> manager_of(Context& context) { return context.state.get<UploadManager>(); }

// Starts from an explicit array so that no uploads gives [] and not null, which a default Json
// would be. The ids keep the manager's order and are moved out, which is fine because the result
// was taken by value.
Result ids_result(std::expected<std::vector<std::string>, upload::UploadError> ids) {
  if (!ids) return std::unexpected(to_app_error(ids.error()));
  Json out = Json::array();
  for (auto& id : *ids) out.push_back(std::move(id));
  return out;
}

}  // namespace

// Several kinds share one page code, so the page cannot tell a cache failure from an unreadable
// source: both are upload_queue_unavailable. The kinds at the end have no code of their own and
// become internal_error. They are listed instead of covered by a default, so a compiler that
// checks enum switches can point out a new kind that has no mapping.
AppError to_app_error(const upload::UploadError& error) {
  using Kind = upload::UploadErrorKind;
  switch (error.kind) {
    case Kind::Cache:
    case Kind::Serialization:
    case Kind::SourceUnreadable:
      return AppError::of(ErrorCode::upload_queue_unavailable);
    case Kind::Unavailable:
    case Kind::DropNotRecognised:
      return AppError::of(ErrorCode::dropped_files_unavailable);
    case Kind::ScopeDenied:
      return AppError::of(ErrorCode::dropped_files_scope_denied);
    case Kind::Network:
      return AppError::of(ErrorCode::network_error);
    case Kind::InvalidRequest:
      return AppError::of(ErrorCode::invalid_request);
    case Kind::StillStopping:
      return AppError::of(ErrorCode::uploads_still_stopping);
    case Kind::Unauthorized:
    case Kind::Rejected:
    case Kind::Cancelled:
    case Kind::SourceChanged:
    case Kind::FileIo:
    case Kind::SystemFailure:
      break;
  }
  return AppError::of(ErrorCode::internal_error);
}

std::vector<Command> upload_commands() {
  // One list for all rows, copied into each of them. The label "manager" is what a rejection names
  // when the registry has no UploadManager.
  const std::vector<StateSpec> manager{needs<UploadManager>("manager")};
  std::vector<Command> rows;

  rows.push_back({"select_and_upload",
                  {{"folder", ArgType::String}, {"nativeKey", ArgType::String}, {"namespace", ArgType::String}},
                  manager,
                  RunMode::Wait,  // the dialog stays open as long as the person wants
                  [](const Args& args, Context& context) -> Result {
                    // Checked before the dereference below. Without a dialog the command fails
                    // before the manager is asked for anything.
                    if (!context.services.dialog) return std::unexpected(AppError::of(ErrorCode::internal_error));
                    return ids_result(manager_of(context)->select_and_upload(
                        args.string("folder"), args.string("nativeKey"), args.string("namespace"),
                        *context.services.dialog, context.services.file_scope));
                  }});

  // dropId may be left out and then reaches the manager as an empty optional. The paths come from
  // the page, so the file scope goes along with them for the manager to use.
  rows.push_back({"upload_dropped_paths",
                  {{"paths", ArgType::StringArray},
                   {"dropId", ArgType::String, true},
                   {"folder", ArgType::String},
                   {"nativeKey", ArgType::String},
                   {"namespace", ArgType::String}},
                  manager,
                  RunMode::Task,
                  [](const Args& args, Context& context) -> Result {
                    return ids_result(manager_of(context)->upload_dropped_paths(
                        args.strings("paths"), args.optional_string("dropId"), args.string("folder"),
                        args.string("nativeKey"), args.string("namespace"), context.services.file_scope));
                  }});

  // An absent uploadIds is passed on as an empty optional, which stays distinct from an empty
  // list.
  rows.push_back({"resume_uploads",
                  {{"nativeKey", ArgType::String}, {"namespace", ArgType::String}, {"uploadIds", ArgType::StringArray, true}},
                  manager,
                  RunMode::Handler,
                  [](const Args& args, Context& context) -> Result {
                    return ids_result(manager_of(context)->resume_uploads(
                        args.string("nativeKey"), args.string("namespace"), args.optional_strings("uploadIds")));
                  }});

  // The namespace is optional here, unlike in the rows that start or resume uploads. The manager's
  // answer is returned as the value, and only an error goes through the mapping.
  rows.push_back({"cancel_upload",
                  {{"uploadId", ArgType::String}, {"namespace", ArgType::String, true}},
                  manager,
                  RunMode::Handler,
                  [](const Args& args, Context& context) -> Result {
                    auto found = manager_of(context)->cancel_upload(args.string("uploadId"),
                                                                    args.optional_string("namespace"));
                    if (!found) return std::unexpected(to_app_error(found.error()));
                    return Json(*found);
                  }});

  rows.push_back({"cancel_all_uploads", {}, manager, RunMode::Handler, [](const Args&, Context& context) -> Result {
                    return Json(manager_of(context)->cancel_all_uploads());
                  }});

  rows.push_back({"cancel_uploads_and_exit", {}, manager, RunMode::Task, [](const Args&, Context& context) -> Result {
                    // Tested before anything is cancelled: without an application to close, the
                    // call fails and the uploads keep running.
                    if (!context.services.app) return std::unexpected(AppError::of(ErrorCode::internal_error));
                    auto stopped = manager_of(context)->cancel_uploads_and_exit(*context.services.app);
                    if (!stopped) return std::unexpected(to_app_error(stopped.error()));
                    return Json(nullptr);
                  }});

  // The same count that install_update reads before it asks the update manager to install, so the
  // page and that check work from one figure.
  rows.push_back({"active_upload_count", {}, manager, RunMode::Handler, [](const Args&, Context& context) -> Result {
                    return Json(manager_of(context)->combined_upload_count());
                  }});

  // The page reports its own number through this row. It replaces no upload state on the page's
  // side and answers null, so a caller that wants the resulting total has to ask
  // active_upload_count.
  rows.push_back({"set_web_upload_count",
                  {{"count", ArgType::UnsignedInteger}},
                  manager,
                  RunMode::Handler,
                  [](const Args& args, Context& context) -> Result {
                    manager_of(context)->set_web_upload_count(args.u64("count"));
                    return Json(nullptr);
                  }});
  return rows;
}

}  // namespace lumora::commands
