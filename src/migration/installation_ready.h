#pragma once
// The installation-ready marker: the page reports once per process that the current
// installation has loaded; the first report writes "2.x-ready" and, until a cleanup has
// recorded "2.x-migration-complete", starts the removal of a legacy installation.

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>

#include "platform/platform.h"

namespace lumora::migration {

inline constexpr std::string_view kReadyMarker = "2.x-ready";
inline constexpr std::string_view kReadyMarkerBytes = "2.0.2\n";
inline constexpr std::string_view kMigrationMarker = "2.x-migration-complete";
inline constexpr std::string_view kMigrationMarkerBytes = "complete\n";

// The process-wide flag, registered as application state. Starts false; never reset.
class InstallationReady {
 public:
  // Sets the flag; true when this call was the one that set it. Thread-safe: of any
  // number of concurrent calls exactly one sees true.
  bool mark() { return !set_.exchange(true, std::memory_order_acq_rel); }
  bool is_set() const { return set_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> set_{false};
};

enum class ReadyError {
  DataFolderUnavailable,  // the per-user data folder cannot be resolved or created
  ReadyMarkerNotWritten,  // "2.x-ready" cannot be written
};

struct ReadyResult {
  bool ready = true;  // always true when there is a result
  bool cleanup_scheduled = false;
};

// Resolves (and creates) the per-user data folder.
using DataFolderResolver = std::function<std::expected<std::filesystem::path, platform::OsError>()>;

// The first call in a process writes "2.x-ready" and calls `start_cleanup` unless
// "2.x-migration-complete" is a regular file in the data folder; later calls touch
// nothing and schedule nothing. A failure is reported to the first call only: the flag
// stays set, and the next application start retries.
std::expected<ReadyResult, ReadyError> mark_installation_ready(InstallationReady& flag,
                                                               const DataFolderResolver& data_folder,
                                                               const std::function<void()>& start_cleanup);

}  // namespace lumora::migration
