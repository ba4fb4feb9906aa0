// Files that reach the upload manager from the open-file dialog or from a drop on the
// window, and the two short-lived registries that vouch for dropped paths.
#include <algorithm>

#include "core/encoding.h"
#include "core/ids.h"
#include "platform/platform.h"
#include "upload/manager.h"

namespace lumora::upload {
namespace {

// Two uses: a drop with more paths is refused whole, while authorize_dropped_paths looks at the
// first 512 and ignores the rest.
constexpr std::size_t kMaxDropPaths = 512;

// The canonical path when `path` names an existing regular file.
std::optional<std::filesystem::path> canonical_regular_file(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  auto canonical = platform::canonical_path(path);
  if (!canonical) return std::nullopt;
  auto info = platform::file_info(*canonical);
  if (!info || !info->regular) return std::nullopt;
  return *canonical;
}

}  // namespace

std::expected<std::vector<std::filesystem::path>, UploadError> validate_dropped_paths(
    const std::vector<std::string>& paths) {
  const auto unavailable = std::unexpected(UploadError::of(UploadErrorKind::Unavailable));
  if (paths.empty() || paths.size() > kMaxDropPaths) return unavailable;
  std::vector<std::filesystem::path> result;
  for (const auto& path : paths) {
    auto canonical = canonical_regular_file(path);
    // One folder or missing file refuses the whole list; nothing is accepted in part.
    if (!canonical) return unavailable;
    // Compared after canonicalisation, so two spellings of one file count once. The first
    // appearance keeps its place, as drops are later compared in order.
    if (std::find(result.begin(), result.end(), *canonical) == result.end()) result.push_back(std::move(*canonical));
  }
  if (result.empty()) return unavailable;
  return result;
}

void UploadManager::purge_authorized(MonotonicClock::time_point now) {
  // Strictly older: an entry exactly drop_lifetime old still counts. REQUIRES: authorized_lock_
  // held.
  std::erase_if(authorized_paths_, [&](const auto& entry) { return now - entry.second > options_.drop_lifetime; });
}

void UploadManager::purge_pending(MonotonicClock::time_point now) {
  // REQUIRES: pending_drops_lock_ held.
  std::erase_if(pending_drops_, [&](const auto& entry) { return now - entry.second.second > options_.drop_lifetime; });
}

void UploadManager::authorize_dropped_paths(const std::vector<std::string>& paths) {
  // Canonicalised before the lock: file-system calls are not made while holding it.
  std::vector<std::filesystem::path> files;
  for (std::size_t i = 0; i < std::min(paths.size(), kMaxDropPaths); ++i)
    if (auto canonical = canonical_regular_file(paths[i])) files.push_back(std::move(*canonical));
  std::lock_guard lock(authorized_lock_);
  auto now = options_.now();
  purge_authorized(now);
  for (auto& file : files) authorized_paths_.insert_or_assign(std::move(file), now);
}

std::optional<RegisteredDrop> UploadManager::register_drop(const std::vector<std::string>& paths) {
  auto validated = validate_dropped_paths(paths);
  if (!validated) return std::nullopt;
  auto drop_id = new_drop_id();
  if (!drop_id) return std::nullopt;
  std::lock_guard lock(pending_drops_lock_);
  auto now = options_.now();
  purge_pending(now);
  pending_drops_.insert_or_assign(*drop_id, std::pair{*validated, now});
  return RegisteredDrop{*drop_id, *validated};
}

// Three ways to accept paths, tried in order: a live drop id, a recent drag of every path, the
// host's scope. A given id that fails ends the call; it does not fall through to the others. Each
// way validates the paths and ends in enqueue_files.
std::expected<std::vector<std::string>, UploadError> UploadManager::upload_dropped_paths(
    const std::vector<std::string>& paths, const std::optional<std::string>& drop_id, const std::string& folder,
    const std::string& native_key, const std::string& ns, host::FileScope* scope) {
  if (auto checked = check_upload_arguments(folder, native_key, ns); !checked) return std::unexpected(checked.error());
  auto fail = [](UploadErrorKind kind) { return std::unexpected(UploadError::of(kind)); };

  if (drop_id && !drop_id->empty()) {
    // A malformed id is turned away before the file system or a lock is touched.
    if (!is_lower_hex(*drop_id, 32)) return fail(UploadErrorKind::Unavailable);
    auto validated = validate_dropped_paths(paths);
    if (!validated) return fail(UploadErrorKind::Unavailable);
    {
      std::lock_guard pending_lock(pending_drops_lock_);
      auto now = options_.now();
      purge_pending(now);
      auto it = pending_drops_.find(*drop_id);
      if (it == pending_drops_.end()) return fail(UploadErrorKind::DropNotRecognised);
      // The list must match in content and order. On a mismatch the drop stays pending, so its id
      // can still be used with the right paths.
      if (it->second.first != *validated) return fail(UploadErrorKind::Unavailable);
      // Used up before the files are queued: the id does not come back if enqueue_files fails, but
      // the paths, vouched for just below, can be sent again without an id.
      pending_drops_.erase(it);
      // Taken while pending_drops_lock_ is held; code that needs both must keep this order, or two
      // threads could wait for each other for ever.
      std::lock_guard authorized_lock(authorized_lock_);
      for (const auto& path : *validated) authorized_paths_.insert_or_assign(path, now);
    }
    return enqueue_files(*validated, folder, native_key, ns);
  }

  auto checked_paths = validate_dropped_paths(paths);
  if (!checked_paths) return fail(UploadErrorKind::Unavailable);
  std::optional<std::vector<std::filesystem::path>> validated = std::move(*checked_paths);
  {
    std::lock_guard lock(authorized_lock_);
    auto now = options_.now();
    purge_authorized(now);
    // validate_dropped_paths never returns an empty list, for which all_of would be true.
    bool all_known = std::all_of(validated->begin(), validated->end(),
                                 [&](const auto& path) { return authorized_paths_.contains(path); });
    // All or none: with one path unknown, no time is renewed and the whole list goes on to the
    // scope check.
    if (all_known) {
      for (const auto& path : *validated) authorized_paths_[path] = now;
    } else {
      validated.reset();
    }
  }
  if (validated) return enqueue_files(*validated, folder, native_key, ns);

  // Not all recently dropped: only the host's file-access scope can vouch for them.
  auto again = validate_dropped_paths(paths);
  // The first list was given up above, so the paths are resolved afresh, and the scope judges the
  // same canonical paths that are then queued.
  if (!again) return fail(UploadErrorKind::Unavailable);
  // Without a scope nothing is allowed, and a single refused path stops the whole request before
  // anything is queued.
  for (const auto& path : *again)
    if (!scope || !scope->is_allowed(path)) return fail(UploadErrorKind::ScopeDenied);
  return enqueue_files(*again, folder, native_key, ns);
}

std::expected<std::vector<std::string>, UploadError> UploadManager::select_and_upload(const std::string& folder,
                                                                                   const std::string& native_key,
                                                                                   const std::string& ns,
                                                                                   host::FileDialog& dialog,
                                                                                   host::FileScope* scope) {
  if (auto checked = check_upload_arguments(folder, native_key, ns); !checked) return std::unexpected(checked.error());
  auto chosen = dialog.pick_files(kDialogTitle);
  // Checked for every path before the scope is widened, so a bad one leaves the scope untouched.
  // An empty choice passes on to enqueue_files.
  for (const auto& path : chosen)
    if (path.empty() || !path.is_absolute()) return std::unexpected(UploadError::of(UploadErrorKind::InvalidRequest));
  // What the user picked is what the page may upload again later, under the name the
  // dialog gave and under the canonical name the queue records.
  if (scope) {
    for (const auto& path : chosen) {
      scope->allow(path);
      if (auto canonical = platform::canonical_path(path)) scope->allow(*canonical);
    }
  }
  return enqueue_files(chosen, folder, native_key, ns);
}

}  // namespace lumora::upload
