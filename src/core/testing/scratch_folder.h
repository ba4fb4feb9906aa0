#pragma once

#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace lumora::test_support {

// A fresh folder under the system's temporary folder, removed with everything in it. The
// prefix names the folder after the tests that left it, should a crashed run leave one.
class ScratchFolder {
 public:
  explicit ScratchFolder(std::string_view prefix = "lumora-test") {
#if defined(_WIN32)
    // No mkdtemp in the Windows C runtime: a random name, taken only if it was free.
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      auto candidate = std::filesystem::temp_directory_path() / (std::string(prefix) + "-" + std::to_string(random()));
      std::error_code error;
      if (std::filesystem::create_directory(candidate, error)) path_ = candidate;
    }
#else
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
#endif
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  // Empty when no folder could be made; the tests that use it then fail on their first file.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace lumora::test_support
