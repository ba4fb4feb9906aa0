#pragma once
// A TCP relay that holds every byte for a fixed time before passing it on, in both
// directions: the round trip of a long link, which the kernel's own delaying queue (netem)
// would give but this machine's kernel lacks. What it holds at once is bounded per
// direction, so a sender meets the back pressure a link of that delay and rate exerts
// rather than filling an unbounded buffer.

#include <chrono>
#include <cstddef>
#include <string>

namespace lumora::bench {

struct RelaySettings {
  int listen_port = 0;  // on 127.0.0.1
  std::string target_address;
  int target_port = 0;
  std::chrono::milliseconds one_way{0};
  std::size_t hold_limit = 0;  // bytes held per direction, over all connections
};

// Serves until SIGTERM; returns the exit status.
int run_relay(const RelaySettings& settings);

}  // namespace lumora::bench
