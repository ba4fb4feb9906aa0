#pragma once
// A network of the test's own (needs root, or a user namespace allowed to make one).

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/process.h"

namespace lumora::e2e {

using namespace std::chrono_literals;

// The rest of a test runs in a network namespace of its own, with only a loopback interface
// and that one down: a machine whose network is gone. Every process the test starts from
// here on lives in it; the test's thread returns to the machine's network when this goes.
class PrivateNetwork {
 public:
  static std::optional<PrivateNetwork> enter(std::string* error) {
    int original = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original < 0) {
      *error = std::string("cannot open this thread's network namespace: ") + std::strerror(errno);
      return std::nullopt;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      *error = std::string("unshare(CLONE_NEWNET) failed (it needs root): ") + std::strerror(errno);
      ::close(original);
      return std::nullopt;
    }
    return PrivateNetwork(original);
  }
  PrivateNetwork(PrivateNetwork&& other) noexcept : original_(std::exchange(other.original_, -1)) {}
  PrivateNetwork& operator=(PrivateNetwork&&) = delete;
  ~PrivateNetwork() {
    if (original_ < 0) return;
    ::setns(original_, CLONE_NEWNET);
    ::close(original_);
  }

  // Runs `ip args...` in this namespace; the failure, or an empty text.
  static std::string ip(std::vector<std::string> args, const std::filesystem::path& log) {
    args.insert(args.begin(), "/usr/sbin/ip");
    std::string error;
    auto run = ChildProcess::start({.argv = args, .env = {"PATH=/usr/sbin:/usr/bin:/bin"}, .stderr_file = log}, &error);
    if (!run) return error;
    auto status = run->wait_for(10s);
    if (!status || !status->exited || status->code != 0)
      return "ip failed: " + (status ? status->describe() : std::string("did not end"));
    return {};
  }

 private:
  explicit PrivateNetwork(int original) : original_(original) {}
  int original_ = -1;
};

}  // namespace lumora::e2e
