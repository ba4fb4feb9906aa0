#pragma once
// The two short-lived registries that vouch for dropped files: the drops the window
// announced to the page (by drop id), and the paths recently dragged onto the window.
// Each has its own lock; when both are taken, the drops' lock comes first.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "upload/upload_error.h"

namespace lumora::upload {

// The canonical regular files among 1..512 paths, duplicates removed, in the given order;
// Unavailable when the count is wrong, any path fails, or nothing remains.
std::expected<std::vector<std::filesystem::path>, UploadError> validate_dropped_paths(
    const std::vector<std::string>& paths);

struct RegisteredDrop {
  std::string drop_id;
  std::vector<std::filesystem::path> paths;
};

class DropRegistry {
 public:
  // Drops and dragged paths are vouched for `lifetime` after they were last seen, on the
  // clock `now` (tests move it).
  DropRegistry(std::chrono::seconds lifetime, std::function<MonotonicClock::time_point()> now);

  // Files dragged over or dropped on the window: the regular files among them are vouched
  // for. Folders and missing files are left out.
  void authorize(const std::vector<std::string>& paths);
  // A drop of `paths` under a fresh drop id; nullopt when the paths do not validate or no
  // random id could be drawn.
  std::optional<RegisteredDrop> register_drop(const std::vector<std::string>& paths);

  // The page names a drop. DropNotRecognised when no live drop has that id; Unavailable
  // when its paths differ from `validated`. A claimed drop is used up, and its paths are
  // vouched for anew.
  std::expected<void, UploadError> claim(const std::string& drop_id,
                                         const std::vector<std::filesystem::path>& validated);
  // True when every path was vouched for within the lifetime; they are then vouched for anew.
  bool vouch_for_all(const std::vector<std::filesystem::path>& validated);

 private:
  void purge_authorized(MonotonicClock::time_point now);
  void purge_pending(MonotonicClock::time_point now);

  const std::chrono::seconds lifetime_;
  const std::function<MonotonicClock::time_point()> now_;
  std::mutex pending_lock_;
  std::map<std::string, std::pair<std::vector<std::filesystem::path>, MonotonicClock::time_point>> pending_;
  std::mutex authorized_lock_;
  std::map<std::filesystem::path, MonotonicClock::time_point> authorized_;
};

}  // namespace lumora::upload
