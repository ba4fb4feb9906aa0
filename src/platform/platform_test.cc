#include "platform/platform.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

#include "core/testing/scratch_folder.h"

namespace lumora::platform {
namespace {

namespace fs = std::filesystem;

using TempDir = ::lumora::test_support::ScratchFolder;

// Sets or clears environment variables for one test and restores them afterwards.
class EnvOverride {
 public:
  void set(const char* name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~EnvOverride() {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1); else ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(DataFolderTest, XdgDataHomeWinsOverHome) {
  TempDir tmp;
  EnvOverride env;
  env.set("XDG_DATA_HOME", (tmp.path() / "xdg").c_str());
  env.set("HOME", (tmp.path() / "home").c_str());
  auto folder = resolve_data_folder("Lumora");
  ASSERT_TRUE(folder.has_value()) << folder.error().describe();
  EXPECT_EQ(*folder, tmp.path() / "xdg" / "Lumora");
  EXPECT_TRUE(fs::is_directory(*folder));
}

TEST(DataFolderTest, HomeIsTheFallbackAndParentsAreCreated) {
  TempDir tmp;
  EnvOverride env;
  env.set("XDG_DATA_HOME", "");
  env.set("HOME", (tmp.path() / "home").c_str());
  auto folder = resolve_data_folder("Lumora");
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(*folder, tmp.path() / "home" / ".local" / "share" / "Lumora");
  EXPECT_TRUE(fs::is_directory(*folder));
  // Resolving again finds the folder in place.
  EXPECT_EQ(resolve_data_folder("Lumora").value(), *folder);
}

TEST(DataFolderTest, NeitherVariableIsAnError) {
  EnvOverride env;
  env.set("XDG_DATA_HOME", nullptr);
  env.set("HOME", nullptr);
  auto folder = resolve_data_folder("Lumora");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().describe(), "XDG_DATA_HOME and HOME are not available");
}

TEST(DataFolderTest, AFileInThePlaceIsAnError) {
  TempDir tmp;
  EnvOverride env;
  env.set("XDG_DATA_HOME", tmp.path().c_str());
  std::ofstream(tmp.path() / "Lumora") << "not a folder";
  EXPECT_FALSE(resolve_data_folder("Lumora").has_value());
}

TEST(RandomTest, FillsAndDiffers) {
  std::vector<std::uint8_t> a(64), b(64);
  ASSERT_TRUE(random_bytes(a).has_value());
  ASSERT_TRUE(random_bytes(b).has_value());
  EXPECT_NE(a, b);
}

TEST(FileTest, CanonicalPathResolvesLinksAndDots) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "dir");
  std::ofstream(tmp.path() / "dir" / "file.txt") << "hello";
  fs::create_symlink(tmp.path() / "dir" / "file.txt", tmp.path() / "link");
  auto real = fs::canonical(tmp.path() / "dir" / "file.txt");
  EXPECT_EQ(canonical_path(tmp.path() / "link").value(), real);
  EXPECT_EQ(canonical_path(tmp.path() / "dir" / ".." / "dir" / "file.txt").value(), real);
  EXPECT_FALSE(canonical_path(tmp.path() / "missing").has_value());
}

TEST(FileTest, InfoTellsRegularFilesSizesAndTimes) {
  TempDir tmp;
  std::ofstream(tmp.path() / "f") << "12345";
  struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp.path() / "f").c_str(), times, 0), 0);
  auto info = file_info(tmp.path() / "f");
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->regular);
  EXPECT_EQ(info->size, 5u);
  EXPECT_EQ(info->modified_seconds, 1700000000);
  EXPECT_EQ(info->modified_nanoseconds, 123456789);
  EXPECT_FALSE(file_info(tmp.path()).value().regular);
  EXPECT_FALSE(file_info(tmp.path() / "missing").has_value());
}

TEST(ProcessTest, ReturnsTheExitCode) {
  EXPECT_EQ(run_process("/bin/sh", {"-c", "exit 7"}).value(), 7);
  EXPECT_EQ(run_process("/bin/sh", {"-c", "exit 0"}).value(), 0);
  EXPECT_EQ(run_process("/bin/sh", {"-c", "kill -TERM $$"}).value(), 128 + SIGTERM);
  EXPECT_FALSE(run_process("/nonexistent/program", {}).has_value());
}

TEST(ProcessTest, ExecutableFolderHoldsThisTest) {
  auto folder = executable_folder();
  ASSERT_TRUE(folder.has_value()) << folder.error().describe();
  EXPECT_TRUE(fs::exists(*folder / "platform_test"));
}

TEST(RegistryTest, LinuxHasNoRegistryInAnyView) {
  for (auto root : {RegistryRoot::CurrentUser, RegistryRoot::LocalMachine})
    for (auto view : {RegistryView::Bit64, RegistryView::Bit32}) {
      auto key = RegistryKey::open_read_only(root, view, "Software\\Microsoft\\Windows\\CurrentVersion");
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error().code, ENOENT);
    }
}

TEST(FailFastTest, WritesDiagnosticThenAborts) {
  EXPECT_DEATH(fail_fast("failed to build Lumora: test"), "failed to build Lumora: test");
}

TEST(CaptureTest, LinuxCannotExcludeWindowsFromCapture) {
  EXPECT_FALSE(set_capture_excluded(nullptr, true).has_value());
}

}  // namespace
}  // namespace lumora::platform
