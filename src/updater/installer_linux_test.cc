// Starting the installer: the package's private folder, the installer's command line, and
// that nothing is left behind when the installer cannot be started.
#include "updater/installer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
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

// A shell script that leaves its arguments, one a line, beside the package it is given.
std::filesystem::path recorder(const std::filesystem::path& folder) {
  const auto path = folder / "recorder";
  std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$2.args\"\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

TEST(Installer, WritesThePackageIntoAPrivateFolderAndStartsTheInstallerWithLumorasCommandLine) {
  RuntimeFolder runtime;
  test_support::ScratchFolder programs;
  const auto started = start_installer(bytes_of("!<arch>\n"), recorder(programs.path()),
                                       {"/opt/lumora/bin/lumora", "--data", "/home/a b"});
  ASSERT_TRUE(started.has_value());
  const auto folder = started->parent_path();
  struct stat info{};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(started->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(started->filename(), kInstallerName);
  const auto args = std::filesystem::path(started->string() + ".args");
  for (int i = 0; i < 500 && !std::filesystem::exists(args); ++i) ::usleep(10'000);
  std::ifstream in(args);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::vector<std::string> expected = {"--quiet", started->string(), "--after", std::to_string(::getpid()), "--",
                                             "/opt/lumora/bin/lumora", "--data", "/home/a b"};
  EXPECT_EQ(lines, expected);
  std::filesystem::remove_all(folder);
}

// An installer that cannot be started leaves no copy of the package in the runtime folder.
TEST(Installer, NothingIsLeftWhenTheInstallerCannotBeStarted) {
  RuntimeFolder runtime;
  test_support::ScratchFolder programs;
  std::ofstream(programs.path() / "not-a-program") << "not a program at all\n";
  std::filesystem::permissions(programs.path() / "not-a-program", std::filesystem::perms::owner_all);
  for (const auto& program : {programs.path() / "missing", programs.path() / "not-a-program"}) {
    const auto started = start_installer(bytes_of("!<arch>\n"), program, {"/usr/bin/lumora"});
    ASSERT_FALSE(started.has_value()) << program;
    EXPECT_EQ(started.error(), InstallerError::StartFailed) << program;
    EXPECT_TRUE(runtime.entries().empty()) << program << " left " << runtime.entries().front();
  }
}

}  // namespace
}  // namespace lumora::updater
