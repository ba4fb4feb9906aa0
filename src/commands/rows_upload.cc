// The upload commands: starting uploads from the dialog and from drops, resuming,
// cancelling and counting them. Bodies run after decoding and the origin guard.
#include "commands/command.h"
#include "upload/manager.h"

namespace lumora::commands {
namespace {

using upload::UploadManager;
using Result = std::expected<Json, AppError>;

std::shared_ptr<UploadManager> manager_of(Context& context) { return context.state.get<UploadManager>(); }

Result ids_result(std::expected<std::vector<std::string>, AppError> ids) {
  if (!ids) return std::unexpected(ids.error());
  Json out = Json::array();
  for (auto& id : *ids) out.push_back(std::move(id));
  return out;
}

}  // namespace

std::vector<Command> upload_commands() {
  const std::vector<StateSpec> manager{needs<UploadManager>("manager")};
  std::vector<Command> rows;

  rows.push_back({"select_and_upload",
                  {{"folder", ArgType::String}, {"nativeKey", ArgType::String}, {"namespace", ArgType::String}},
                  manager,
                  RunMode::Task,
                  [](const Args& args, Context& context) -> Result {
                    if (!context.services.dialog) return std::unexpected(AppError::of(ErrorCode::internal_error));
                    return ids_result(manager_of(context)->select_and_upload(
                        args.string("folder"), args.string("nativeKey"), args.string("namespace"),
                        *context.services.dialog, context.services.file_scope));
                  }});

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

  rows.push_back({"resume_uploads",
                  {{"nativeKey", ArgType::String}, {"namespace", ArgType::String}, {"uploadIds", ArgType::StringArray, true}},
                  manager,
                  RunMode::Handler,
                  [](const Args& args, Context& context) -> Result {
                    return ids_result(manager_of(context)->resume_uploads(
                        args.string("nativeKey"), args.string("namespace"), args.optional_strings("uploadIds")));
                  }});

  rows.push_back({"cancel_upload",
                  {{"uploadId", ArgType::String}, {"namespace", ArgType::String, true}},
                  manager,
                  RunMode::Handler,
                  [](const Args& args, Context& context) -> Result {
                    auto found = manager_of(context)->cancel_upload(args.string("uploadId"),
                                                                    args.optional_string("namespace"));
                    if (!found) return std::unexpected(found.error());
                    return Json(*found);
                  }});

  rows.push_back({"cancel_all_uploads", {}, manager, RunMode::Handler, [](const Args&, Context& context) -> Result {
                    return Json(manager_of(context)->cancel_all_uploads());
                  }});

  rows.push_back({"cancel_uploads_and_exit", {}, manager, RunMode::Task, [](const Args&, Context& context) -> Result {
                    if (!context.services.app) return std::unexpected(AppError::of(ErrorCode::internal_error));
                    auto stopped = manager_of(context)->cancel_uploads_and_exit(*context.services.app);
                    if (!stopped) return std::unexpected(stopped.error());
                    return Json(nullptr);
                  }});

  rows.push_back({"active_upload_count", {}, manager, RunMode::Handler, [](const Args&, Context& context) -> Result {
                    return Json(manager_of(context)->combined_upload_count());
                  }});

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
