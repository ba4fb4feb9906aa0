#pragma once
// Reads what argument_recorder wrote: one line per argument, each byte as two hex digits.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/encoding.h"

namespace lumora::platform::test_support {

// A line that is not hex shows as "<bad record>", so a damaged record fails the comparison
// instead of passing as a shorter argument list.
inline std::vector<std::string> recorded_arguments(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  std::vector<std::string> arguments;
  std::string line;
  for (char c : text) {
    if (c != '\n') {
      line += c;
      continue;
    }
    auto bytes = from_hex(line);
    arguments.emplace_back(bytes ? std::string(bytes->begin(), bytes->end()) : "<bad record>");
    line.clear();
  }
  return arguments;
}

}  // namespace lumora::platform::test_support
