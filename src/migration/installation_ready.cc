#include "migration/installation_ready.h"

#include "core/encoding.h"

namespace lumora::migration {

std::expected<ReadyResult, ReadyError> mark_installation_ready(InstallationReady& flag,
                                                               const DataFolderResolver& data_folder,
                                                               const std::function<void()>& start_cleanup) {
  // The flag goes first, so concurrent calls do the file work at most once, and a
  // failure below is not retried until the next start.
  if (!flag.mark()) return ReadyResult{.ready = true, .cleanup_scheduled = false};

  auto folder = data_folder();
  if (!folder) return std::unexpected(ReadyError::DataFolderUnavailable);
  if (!platform::write_file(*folder / kReadyMarker, as_bytes(kReadyMarkerBytes)))
    return std::unexpected(ReadyError::ReadyMarkerNotWritten);

  auto completed = platform::file_info(*folder / kMigrationMarker);
  if (completed && completed->regular) return ReadyResult{.ready = true, .cleanup_scheduled = false};
  start_cleanup();
  return ReadyResult{.ready = true, .cleanup_scheduled = true};
}

}  // namespace lumora::migration
