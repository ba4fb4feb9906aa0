#pragma once
// The host's file-access scope: exact paths the user handed over (picked in the dialog
// or dropped on the window). Thread-safe.

#include <filesystem>
#include <mutex>
#include <set>

#include "host/services.h"

namespace lumora::host {

class PathScope final : public FileScope {
 public:
  void allow(const std::filesystem::path& path) override;
  // Exact match of the lexically normalised path; a folder in scope does not admit its
  // contents, since the user handed over files, not folders.
  bool is_allowed(const std::filesystem::path& path) const override;

 private:
  mutable std::mutex mutex_;
  std::set<std::filesystem::path> allowed_;
};

}  // namespace lumora::host
