// The process the Windows crash test terminates: the writers' loop on the folder it is
// given, reporting on standard output with one WriteFile per line so lines never tear in
// the pipe.
//   cache_crash_writer <folder> <first seq>

#include <windows.h>

#include <cstdlib>
#include <string_view>

#include "cache/testing/crash_values.h"

namespace {

bool report(std::string_view line) {
  DWORD written = 0;
  return ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written,
                     nullptr) &&
         written == line.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  return lumora::cache::testing::write_until_killed(argv[1], std::strtoull(argv[2], nullptr, 10), report);
}
