/*
 * Keeps a locked set of absolute paths; storing and asking normalise the text alike, so
 * "/home/u/./a.txt" finds "/home/u/a.txt".
 */
#include "host/file_scope.h"

namespace lumora::host {

void PathScope::allow(const std::filesystem::path& path) {
  if (path.empty() || !path.is_absolute()) return;
  std::lock_guard lock(mutex_);
  allowed_.insert(path.lexically_normal());
}

bool PathScope::is_allowed(const std::filesystem::path& path) const {
  if (path.empty() || !path.is_absolute()) return false;
  std::lock_guard lock(mutex_);
  return allowed_.contains(path.lexically_normal());
}

}  // namespace lumora::host
