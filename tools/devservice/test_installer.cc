// lumora-test-installer: the package the development service offers as an update. It
// installs nothing; it records that it ran, with which arguments, from where, and how
// private its folder was, as one JSON line appended to $LUMORA_TEST_INSTALLER_RECORD
// (standard error when unset), then exits 0.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/json.h"

int main(int argc, char** argv) {
  lumora::Json args = lumora::Json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  struct stat folder{};
  const bool have_folder = !error && ::stat(self.parent_path().c_str(), &folder) == 0;
  lumora::Json record = {{"ran", true},
                         {"args", args},
                         {"path", self.string()},
                         {"folder_mode", have_folder ? static_cast<int>(folder.st_mode & 07777) : -1},
                         {"own_session", ::getsid(0) == ::getpid()}};
  const std::string line = lumora::to_json_text(record) + "\n";
  const char* target = std::getenv("LUMORA_TEST_INSTALLER_RECORD");
  std::FILE* out = target ? std::fopen(target, "a") : stderr;
  if (out == nullptr) return 1;
  std::fputs(line.c_str(), out);
  if (out != stderr) std::fclose(out);
  return 0;
}
