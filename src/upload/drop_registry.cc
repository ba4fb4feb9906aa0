/*
 * Vouches for dropped files for a limited time, in two maps stamped with the injected clock.
 * register_drop validates a drop's paths and keeps them under a fresh id; claim accepts that id
 * once and enters its paths in the authorized map, which authorize also fills and vouch_for_all
 * checks. Expired entries go only when a method purges under the lock it holds, so each lookup
 * purges first. Paths are compared in canonical form, so claim and vouch_for_all need the list
 * that validate_dropped_paths returns.
 */
#include "upload/drop_registry.h"

#include <algorithm>

#include "core/ids.h"
#include "platform/platform.h"

namespace lumora::upload {
namespace {

// authorize reads only the first 512 paths, while validate_dropped_paths refuses a longer list
// outright.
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
    if (!canonical) return unavailable;
    // Two spellings of one file meet here as the same canonical path and count once.
    if (std::find(result.begin(), result.end(), *canonical) == result.end()) result.push_back(std::move(*canonical));
  }
  if (result.empty()) return unavailable;
  return result;
}

DropRegistry::DropRegistry(std::chrono::seconds lifetime, std::function<MonotonicClock::time_point()> now)
    : lifetime_(lifetime), now_(std::move(now)) {}

void DropRegistry::purge_authorized(MonotonicClock::time_point now) {
  // An entry exactly lifetime_ old is kept; one any older goes.
  std::erase_if(authorized_, [&](const auto& entry) { return now - entry.second > lifetime_; });
}

void DropRegistry::purge_pending(MonotonicClock::time_point now) {
  std::erase_if(pending_, [&](const auto& entry) { return now - entry.second.second > lifetime_; });
}

void DropRegistry::authorize(const std::vector<std::string>& paths) {
  // Canonicalised before the lock: file-system calls are not made while holding it.
  std::vector<std::filesystem::path> files;
  for (std::size_t i = 0; i < std::min(paths.size(), kMaxDropPaths); ++i)
    if (auto canonical = canonical_regular_file(paths[i])) files.push_back(std::move(*canonical));
  std::lock_guard lock(authorized_lock_);
  auto now = now_();
  purge_authorized(now);
  for (auto& file : files) authorized_.insert_or_assign(std::move(file), now);
}

std::optional<RegisteredDrop> DropRegistry::register_drop(const std::vector<std::string>& paths) {
  auto validated = validate_dropped_paths(paths);
  if (!validated) return std::nullopt;
  auto drop_id = new_drop_id();
  if (!drop_id) return std::nullopt;
  std::lock_guard lock(pending_lock_);
  auto now = now_();
  purge_pending(now);
  pending_.insert_or_assign(*drop_id, std::pair{*validated, now});
  return RegisteredDrop{*drop_id, *validated};
}

std::expected<void, UploadError> DropRegistry::claim(const std::string& drop_id,
                                                     const std::vector<std::filesystem::path>& validated) {
  std::lock_guard pending_lock(pending_lock_);
  auto now = now_();
  purge_pending(now);
  auto it = pending_.find(drop_id);
  if (it == pending_.end()) return std::unexpected(UploadError::of(UploadErrorKind::DropNotRecognised));
  // Order counts too. The drop is not erased on a mismatch, so a later claim with the right paths
  // can succeed.
  if (it->second.first != validated) return std::unexpected(UploadError::of(UploadErrorKind::Unavailable));
  pending_.erase(it);
  // Second lock while the first is held; the reverse order anywhere else could deadlock.
  std::lock_guard authorized_lock(authorized_lock_);
  for (const auto& path : validated) authorized_.insert_or_assign(path, now);
  return {};
}

bool DropRegistry::vouch_for_all(const std::vector<std::filesystem::path>& validated) {
  std::lock_guard lock(authorized_lock_);
  auto now = now_();
  purge_authorized(now);
  // True for an empty list as well, so the caller must rule that out, as validate_dropped_paths
  // does.
  bool all_known =
      std::all_of(validated.begin(), validated.end(), [&](const auto& path) { return authorized_.contains(path); });
  // One unknown path leaves every time as it was.
  if (all_known)
    for (const auto& path : validated) authorized_[path] = now;
  return all_known;
}

}  // namespace lumora::upload
