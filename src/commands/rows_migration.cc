// The installation-ready report: marks the installation and, once, starts the removal of
// a legacy installation. Both failures of the marker become internal_error; the cleanup
// itself never reaches the page.
#include "config/config.h"
#include "commands/command.h"
#include "migration/installation_ready.h"
#include "migration/legacy_cleanup.h"

namespace lumora::commands {

std::vector<Command> migration_commands() {
  std::vector<Command> rows;
  rows.push_back({"mark_installation_ready", {}, {needs<migration::InstallationReady>("manager")}, RunMode::Handler,
                  [](const Args&, Context& context) -> std::expected<Json, AppError> {
                    auto flag = context.state.get<migration::InstallationReady>();
                    migration::DataFolderResolver data_folder = [] {
                      return platform::resolve_data_folder(config::kProductName);
                    };
                    auto marked = migration::mark_installation_ready(*flag, data_folder, [data_folder] {
                      migration::start_legacy_cleanup(migration::platform_cleanup_system(data_folder));
                    });
                    if (!marked) return std::unexpected(AppError::of(ErrorCode::internal_error));
                    return Json::object({{"ready", marked->ready}, {"cleanupScheduled", marked->cleanup_scheduled}});
                  }});
  return rows;
}

}  // namespace lumora::commands
