// The one-minute load average, printed beside a benchmark's figures: a ratio measured on a
// busy machine says so.
#pragma once

#include <fstream>
#include <string>

namespace lumora::bench {

inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

}  // namespace lumora::bench
