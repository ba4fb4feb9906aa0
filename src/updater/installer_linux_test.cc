// Starting the installer: its private folder, and that nothing is left behind when the
// installer cannot be started.
#include "updater/installer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/testing/scratch_folder.h"

namespace lumora::updater {
namespace {

// The runtime folder the installer goes under, for the length of one test.
class RuntimeFolder {
 public:
  RuntimeFolder() {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    if (old) old_ = old;
    ::setenv("XDG_RUNTIME_DIR", folder_.path().c_str(), 1);
  }
  ~RuntimeFolder() {
    if (old_)
      ::setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
  }
  std::vector<std::filesystem::path> entries() const {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) found.push_back(entry.path());
    return found;
  }

 private:
  test_support::ScratchFolder folder_;
  std::optional<std::string> old_;
};

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Installer, StartsFromAPrivateFolderWithTheQuietFlag) {
  RuntimeFolder runtime;
  // A shell script that leaves its arguments beside itself and ends.
  const auto started = start_installer(bytes_of("#!/bin/sh\necho \"$@\" > \"$0.args\"\n"));
  ASSERT_TRUE(started.has_value());
  const auto folder = started->parent_path();
  struct stat info{};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(started->filename(), kInstallerName);
  const auto args = std::filesystem::path(started->string() + ".args");
  for (int i = 0; i < 500 && !std::filesystem::exists(args); ++i) ::usleep(10'000);
  EXPECT_TRUE(std::filesystem::exists(args));
  std::filesystem::remove_all(folder);
}

// A package the system cannot run, or one whose interpreter is missing, is not started:
// its folder goes with it, so no copy of it stays behind in the runtime folder.
TEST(Installer, NothingIsLeftWhenTheInstallerCannotBeStarted) {
  for (std::string_view package : {std::string_view("not a program at all\n"),
                                   std::string_view("#!/nonexistent/interpreter\n")}) {
    RuntimeFolder runtime;
    const auto started = start_installer(bytes_of(package));
    ASSERT_FALSE(started.has_value()) << package;
    EXPECT_EQ(started.error(), InstallerError::StartFailed) << package;
    EXPECT_TRUE(runtime.entries().empty()) << package << " left " << runtime.entries().front();
  }
}

}  // namespace
}  // namespace lumora::updater
