/*
 * Drives a self-update from check through download to install, and repeats the check in the
 * background. run_update_check moves the state from checking to downloading to ready and leaves
 * the package in pending_; install_update takes it from there and puts it back if the installer
 * fails. The status decides which call may proceed: a check does nothing while the status is busy,
 * and an install needs ready. The component calls run with no lock held, so status() can be read
 * at any time during a download.
 */
#include "updater/manager.h"

#include <limits>

#include "core/check.h"

namespace lumora::updater {
namespace {

constexpr std::chrono::seconds kFirstBackgroundCheck{2};
constexpr std::chrono::seconds kBetweenBackgroundChecks{30};

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Tests b against the room left above a, because the sum itself would already have wrapped.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// Ready counts as busy, so a later check cannot replace a package that waits for install. Failed
// does not, so a check can start over from it.
bool is_busy(UpdateStatus status) {
  return status == UpdateStatus::checking || status == UpdateStatus::downloading || status == UpdateStatus::ready ||
         status == UpdateStatus::installing;
}

}  // namespace

std::string_view status_name(UpdateStatus status) {
  switch (status) {
    case UpdateStatus::idle: return "idle";
    case UpdateStatus::checking: return "checking";
    case UpdateStatus::downloading: return "downloading";
    case UpdateStatus::ready: return "ready";
    case UpdateStatus::installing: return "installing";
    case UpdateStatus::failed: return "failed";
  }
  return "idle";
}

Json UpdateState::to_json() const {
  Json out = Json::object();
  out["status"] = status_name(status);
  out["progress"] = progress;
  out["version"] = version;
  out["message"] = message;
  return out;
}

UpdateManager::UpdateManager(std::shared_ptr<UpdaterComponent> component, host::EventEmitter& events,
                             UpdateSettings settings, Now now)
    : component_(std::move(component)), events_(events), settings_(std::move(settings)), now_(std::move(now)) {
  // A key of only whitespace becomes empty here, which is what configured() tests; a real key
  // loses a trailing newline.
  settings_.public_key = std::string(trimmed(settings_.public_key));
}

bool UpdateManager::configured() const { return !settings_.public_key.empty(); }

UpdateState UpdateManager::status() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

void UpdateManager::emit_state() { events_.emit(kUpdateStateEvent, status().to_json()); }

void UpdateManager::change_state(const std::function<void(UpdateState&)>& change) {
  {
    std::lock_guard lock(state_mutex_);
    change(state_);
  }
  emit_state();
}

std::expected<std::unique_ptr<Updater>, UpdaterError> UpdateManager::build_updater() {
  return component_->build(settings_.endpoint, settings_.public_key);
}

std::expected<UpdateState, UpdateError> UpdateManager::run_update_check(bool force) {
  if (!configured()) return std::unexpected(UpdateError::NotConfigured);
  if (!settings_.refusal.empty()) {
    // A background check leaves the state untouched, so the refusal text appears only after a
    // forced one.
    if (!force) return status();
    change_state([this](UpdateState& state) { state = UpdateState{UpdateStatus::failed, 0, "", settings_.refusal}; });
    return status();
  }
  {
    // The busy test, the throttle test and the move to checking happen under one hold of the lock.
    // If it were released in between, two callers could both pass and start two downloads.
    std::lock_guard state_lock(state_mutex_);
    if (is_busy(state_.status)) return state_;
    std::lock_guard check_lock(last_check_mutex_);
    const auto now = now_();
    // A check 29 seconds after the last start is skipped, one at exactly 30 seconds runs. The time
    // is recorded before the outcome is known, so failed checks are throttled too.
    if (!force && last_check_ && now - *last_check_ < kThrottle) return state_;
    last_check_ = now;
    state_ = UpdateState{UpdateStatus::checking, 0, "", ""};
  }
  emit_state();

  auto updater = build_updater();
  if (!updater) {
    // The state must not stay "checking": that would refuse every later check.
    change_state([](UpdateState& state) { state = UpdateState{}; });
    return std::unexpected(UpdateError::Internal);
  }

  auto found = (*updater)->check();
  if (!found) {
    if (force)
      change_state([](UpdateState& state) {
        state.status = UpdateStatus::failed;
        state.message = kCheckFailedText;
      });
    else
      change_state([](UpdateState& state) {
        state.status = UpdateStatus::idle;
        state.message = "";
      });
    return status();
  }
  if (!*found) {
    change_state([](UpdateState& state) {
      state.status = UpdateStatus::idle;
      state.message = "";
    });
    return status();
  }
  const UpdateDescriptor& update = **found;
  change_state([&](UpdateState& state) {
    state.status = UpdateStatus::downloading;
    state.progress = 0;
    state.version = update.version;
    state.message = update.notes.value_or("");
  });

  std::uint64_t received = 0;
  auto package = (*updater)->download(update, [this, &received](std::size_t chunk, std::optional<std::uint64_t> length) {
    on_chunk(chunk, length, received);
  });
  if (!package) {
    change_state([](UpdateState& state) {
      state.status = UpdateStatus::failed;
      state.message = kDownloadFailedText;
    });
    return status();
  }
  {
    std::lock_guard lock(pending_mutex_);
    // Stored before the status turns ready, because install_update reads ready as a sign that the
    // package is there.
    pending_ = PendingUpdate{update, std::move(*package)};
  }
  change_state([](UpdateState& state) {
    state.status = UpdateStatus::ready;
    state.progress = 100;
  });
  return status();
}

void UpdateManager::on_chunk(std::size_t chunk, std::optional<std::uint64_t> content_length,
                             std::uint64_t& received) {
  received = saturating_add(received, chunk);
  if (!content_length || *content_length == 0) return;
  // With 51 of 100 bytes this gives 51. If 160 bytes arrive where 100 were declared, the result is
  // 160 and the cap makes it 99, leaving 100 to the ready state.
  std::uint64_t percent = saturating_mul(received, 100) / *content_length;
  if (percent > kMaxDownloadProgress) percent = kMaxDownloadProgress;
  {
    std::lock_guard lock(state_mutex_);
    // Chunks that do not raise the whole percent emit nothing, which limits a download to at most
    // 99 progress events.
    if (state_.status != UpdateStatus::downloading || percent <= state_.progress) return;
    state_.progress = static_cast<std::uint8_t>(percent);
  }
  emit_state();
}

std::expected<UpdateState, UpdateError> UpdateManager::install_update(std::uint64_t active_uploads) {
  if (active_uploads > 0) return std::unexpected(UpdateError::UploadsActive);
  {
    std::lock_guard lock(state_mutex_);
    if (state_.status != UpdateStatus::ready) return std::unexpected(UpdateError::NotReady);
  }
  std::optional<PendingUpdate> taken;
  {
    std::lock_guard lock(pending_mutex_);
    // The swap leaves pending_ empty, so of two installs that both saw ready, one gets the package
    // and the other returns Gone.
    taken.swap(pending_);
  }
  if (!taken) return std::unexpected(UpdateError::Gone);

  change_state([](UpdateState& state) { state.status = UpdateStatus::installing; });
  events_.emit(kPersistUiEvent, nullptr);  // the page may save its interface; a failure is ignored

  auto updater = build_updater();
  std::expected<void, UpdaterError> installed =
      updater ? (*updater)->install(taken->update, taken->package) : std::unexpected(updater.error());
  if (installed) return status();

  {
    std::lock_guard lock(pending_mutex_);
    // Put back before the failed state is announced. That status still refuses another install, so
    // the way back to ready is a new check, whose download overwrites this package.
    pending_ = std::move(taken);
  }
  change_state([](UpdateState& state) {
    state.status = UpdateStatus::failed;
    state.message = kInstallFailedText;
  });
  return status();
}

namespace {

void schedule_check(std::shared_ptr<UpdateManager> manager, Scheduler schedule, std::chrono::milliseconds delay) {
  // The call goes through a copy because schedule itself is moved into the job while the arguments
  // are built; calling the moved-from function would not be valid.
  auto next = schedule;
  next(delay, [manager = std::move(manager), schedule = std::move(schedule)]() mutable {
    (void)manager->run_update_check(false);  // background results show only in the state
    // Queued only after the check returns, so the loop's own checks never overlap, however long a
    // download takes. The job hands on its share of the manager, which keeps the manager alive
    // between turns.
    schedule_check(std::move(manager), std::move(schedule), kBetweenBackgroundChecks);
  });
}

}  // namespace

void start_update_loop(std::shared_ptr<UpdateManager> manager, Scheduler schedule) {
  LUMORA_CHECK(manager && manager->configured());
  schedule_check(std::move(manager), std::move(schedule), kFirstBackgroundCheck);
}

}  // namespace lumora::updater
