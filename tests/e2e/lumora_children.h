#pragma once
// The Lumora processes among this test's children. The harness adopts orphans, so a Lumora
// that the update installer started again (after the one the session started ended) is one.

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace lumora::e2e {

inline std::vector<pid_t> lumora_children() {
  namespace fs = std::filesystem;
  std::vector<pid_t> found;
  std::error_code error;
  const auto program = fs::canonical(LUMORA_E2E_LUMORA, error);
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const pid_t pid = std::atoi(entry.path().filename().c_str());
    std::error_code gone;
    if (pid <= 0 || fs::read_symlink(entry.path() / "exe", gone) != program || gone) continue;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("PPid:") && std::atoi(line.c_str() + 5) == ::getpid()) found.push_back(pid);
  }
  return found;
}

}  // namespace lumora::e2e
