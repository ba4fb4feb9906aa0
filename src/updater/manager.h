#pragma once
// The update service: one status record the page follows, a verified package kept in
// memory until the page asks to install it, and the time of the last check. Each of the
// three has its own lock; the only nesting is state, then last check. Events are emitted
// after the state lock is released, each with a fresh copy of the state.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/json.h"
#include "host/services.h"
#include "updater/component.h"

namespace lumora::updater {

inline constexpr std::string_view kUpdateStateEvent = "desktop://update-state";
inline constexpr std::string_view kPersistUiEvent = "desktop://persist-ui";

inline constexpr std::string_view kCheckFailedText = "Lumora could not check for updates. Try again later.";
inline constexpr std::string_view kDownloadFailedText = "The update could not be downloaded or verified. Try again.";
inline constexpr std::string_view kInstallFailedText = "The update could not be installed. Try again.";
inline constexpr std::string_view kNotFromPackageText =
    "This copy of Lumora was not installed from its package, so it cannot update itself. Update it the "
    "way it was installed (for a build from source: build the new version and install it again), or "
    "install Lumora's package instead.";

// Stored as 0 to 5 in this order.
enum class UpdateStatus : std::uint8_t { idle, checking, downloading, ready, installing, failed };

std::string_view status_name(UpdateStatus status);

struct UpdateState {
  UpdateStatus status = UpdateStatus::idle;
  std::uint8_t progress = 0;  // percent; 100 once ready
  std::string version;        // of the update being handled, "" when unknown
  std::string message;        // release notes while downloading, the failure text when failed

  // {"status","progress","version","message"}, in this order.
  Json to_json() const;
  friend bool operator==(const UpdateState&, const UpdateState&) = default;
};

struct PendingUpdate {
  UpdateDescriptor update;
  Bytes package;  // verified
};

enum class UpdateError {
  NotConfigured,  // no public key in this build
  Internal,       // the updater could not be built
  UploadsActive,  // installing would cut running uploads short
  NotReady,       // the status is not ready
  Gone,           // ready, but another install took the package
};

struct UpdateSettings {
  std::string endpoint;    // the manifest address
  std::string public_key;  // the build setting; empty or blank = updates off
  // When set, this installation cannot replace itself (it did not come from the package):
  // nothing is fetched; a forced check fails with this text, saying how to update instead.
  std::string refusal = {};
};

class UpdateManager {
 public:
  using Now = std::function<MonotonicClock::time_point()>;

  // A check that is not forced is skipped this soon after the last one began.
  static constexpr std::chrono::seconds kThrottle{30};
  static constexpr std::uint8_t kMaxDownloadProgress = 99;

  // REQUIRES: `events` outlives the manager.
  UpdateManager(std::shared_ptr<UpdaterComponent> component, host::EventEmitter& events, UpdateSettings settings,
                Now now = &monotonic_now);

  // False when the build has no update key: no check runs, no loop starts.
  bool configured() const;

  // Checks and, when there is a newer version, downloads and verifies it; returns the state
  // it ended in, or the current state when busy or throttled. Blocks for the whole
  // download: run it on the task executor.
  std::expected<UpdateState, UpdateError> run_update_check(bool force);

  // Hands the verified package to the installer. `active_uploads` is the upload count
  // that also keeps the window from closing. On success the application is ending and the
  // returned state is installing; on an install failure the package is kept and the state
  // is failed.
  std::expected<UpdateState, UpdateError> install_update(std::uint64_t active_uploads);

  UpdateState status() const;

 private:
  std::expected<std::unique_ptr<Updater>, UpdaterError> build_updater();
  // Sets the state under its lock, then emits the new state.
  void change_state(const std::function<void(UpdateState&)>& change);
  void emit_state();
  void on_chunk(std::size_t chunk, std::optional<std::uint64_t> content_length, std::uint64_t& received);

  std::shared_ptr<UpdaterComponent> component_;
  host::EventEmitter& events_;
  UpdateSettings settings_;
  Now now_;

  mutable std::mutex state_mutex_;
  UpdateState state_;
  std::mutex pending_mutex_;
  std::optional<PendingUpdate> pending_;
  std::mutex last_check_mutex_;
  std::optional<MonotonicClock::time_point> last_check_;
};

// Runs `job` once after `delay`, on the task executor.
using Scheduler = std::function<void(std::chrono::milliseconds delay, std::function<void()> job)>;

// The background loop: a first check after 2 seconds, then one 30 seconds after each
// check ends, never forced; results go only to the state and its events.
// REQUIRES: manager->configured().
void start_update_loop(std::shared_ptr<UpdateManager> manager, Scheduler schedule);

}  // namespace lumora::updater
