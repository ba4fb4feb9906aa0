// The process the Windows crash test terminates: opens the store in the folder it is given
// and writes and rewrites random entries until it is ended, reporting "open" and then each
// committed write as "<key> <seq>" on standard output, one WriteFile per line so lines
// never tear in the pipe.
//   cache_crash_writer <folder> <first seq>

#include <windows.h>

#include <cstdlib>
#include <random>
#include <string>

#include "cache/testing/crash_values.h"

namespace {

bool report(const std::string& line) {
  DWORD written = 0;
  return ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written,
                     nullptr) &&
         written == line.size();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace lumora::cache;
  using namespace lumora::cache::testing;
  if (argc != 3) return 2;
  const std::uint64_t first_seq = std::strtoull(argv[2], nullptr, 10);
  auto store = open_store(argv[1], test_options());
  if (!store) return 3;
  if (!report("open\n")) return 5;
  std::mt19937 random(static_cast<unsigned>(first_seq));
  for (std::uint64_t seq = first_seq;; ++seq) {
    int k = static_cast<int>(random() % kKeys);
    std::string value = value_for(k, seq);
    bool ok = seq % 2 == 0
                  ? (*store)->put_json_entry("crash", key_name(k), value, 3600).has_value()
                  : (*store)->put_entry("crash", key_name(k), lumora::as_bytes(value), "application/octet-stream", 3600)
                        .has_value();
    if (!ok) return 4;
    if (!report(std::to_string(k) + " " + std::to_string(seq) + "\n")) return 5;
  }
}
