/*
 * Runs the platform functions against the real system: files in scratch folders, child processes,
 * /proc and the process's own environment and umask. The environment and the umask belong to the
 * whole process, so the tests change them through guard objects whose destructors put the former
 * values back, also when an ASSERT leaves the test early. Permission checks follow one path: a
 * guard sets a loose umask, the test creates entries, and mode_of reads back the bits on disk. The
 * huge-page test reads the kernel's view of a buffer from smaps while that buffer is still alive.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "core/testing/scratch_folder.h"

namespace lumora::platform {
namespace {

namespace fs = std::filesystem;

using TempDir = ::lumora::test_support::ScratchFolder;

// Sets or clears environment variables for one test and restores them afterwards.
class EnvOverride {
 public:
  // A null `value` unsets the variable, while "" leaves it set but empty; the tests use both.
  void set(const char* name, const char* value) {
    // Only the first call for a name saves anything, so setting a variable twice still restores
    // the value from before the test.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      // Copied into a string because the pointer from getenv may not survive the setenv below.
      // nullopt records that the variable was unset, which differs from empty.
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
  // Empty rather than unset: resolve_data_folder must treat both alike and go on to HOME.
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
  // With code 0 and no operation, describe() gives the detail alone, without an "operation: "
  // prefix.
  EXPECT_EQ(folder.error().describe(), "XDG_DATA_HOME and HOME are not available");
}

TEST(DataFolderTest, AFileInThePlaceIsAnError) {
  TempDir tmp;
  EnvOverride env;
  env.set("XDG_DATA_HOME", tmp.path().c_str());
  // The temporary stream closes at the end of this statement, so a plain file already occupies the
  // folder's path when it is resolved.
  std::ofstream(tmp.path() / "Lumora") << "not a folder";
  EXPECT_FALSE(resolve_data_folder("Lumora").has_value());
}

// Sets the umask for one test: others' read bits are what the user's usual umask leaves.
class UmaskOverride {
 public:
  // umask returns the mask it replaces, so one call both sets the new one and saves the old.
  explicit UmaskOverride(mode_t mask) : saved_(::umask(mask)) {}
  ~UmaskOverride() { ::umask(saved_); }

 private:
  mode_t saved_;
};

unsigned mode_of(const fs::path& path) {
  // lstat, so a symbolic link is judged itself and not by its target.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 01000000;  // no such entry: matches no mode
  return st.st_mode & 07777;
}

TEST(PrivateFilesTest, WhatThePlatformCreatesIsTheUsersAloneWhateverTheUmask) {
  TempDir tmp;
  // A mask of 0 removes no bits, so the 0700 and 0600 below can only come from the modes the
  // platform code asks for.
  UmaskOverride open_umask(0);
  ASSERT_TRUE(create_private_folders(tmp.path() / "a" / "b" / "c"));
  ASSERT_TRUE(write_file(tmp.path() / "a" / "written", std::vector<std::uint8_t>{1, 2}));
  auto output = OutputFile::create(tmp.path() / "a" / "b" / "output");
  ASSERT_TRUE(output);
  ASSERT_TRUE(output->finish());
  ASSERT_TRUE(create_private_file(tmp.path() / "a" / "b" / "c" / "index"));
  for (const char* folder : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(tmp.path() / folder), 0700u) << folder;
  for (const char* file : {"a/written", "a/b/output", "a/b/c/index"}) EXPECT_EQ(mode_of(tmp.path() / file), 0600u) << file;
}

TEST(PrivateFilesTest, AnExistingFileIsNeitherEmptiedNorReplaced) {
  TempDir tmp;
  std::ofstream(tmp.path() / "index") << "rows";
  ASSERT_TRUE(create_private_file(tmp.path() / "index"));
  EXPECT_EQ(read_file(tmp.path() / "index").value(), (std::vector<std::uint8_t>{'r', 'o', 'w', 's'}));
  ASSERT_TRUE(create_private_folders(tmp.path()));  // already there is fine
  std::ofstream(tmp.path() / "file") << "x";
  // A plain file in the folder's place must not pass as "already there".
  EXPECT_EQ(create_private_folders(tmp.path() / "file").error().code, ENOTDIR);
}

TEST(PrivateFilesTest, ADataFolderOthersCanReachIsNarrowedWithEverythingInItButNotWhatLinksPointTo) {
  TempDir tmp;
  // Leaves new folders at 0755 and new files at 0644. The walk starts only if the data folder has
  // group or other bits, here 0755 & 077 = 055.
  UmaskOverride usual_umask(022);
  EnvOverride env;
  env.set("XDG_DATA_HOME", tmp.path().c_str());
  const fs::path data = tmp.path() / "Lumora";
  // Made with the standard library, since create_private_folders would leave nothing to narrow.
  fs::create_directories(data / "cache" / "payloads" / "00");
  std::ofstream(data / "cache" / "metadata.sqlite3") << "index";
  std::ofstream(data / "cache" / "payloads" / "00" / "p.bin") << "sealed";
  std::ofstream(tmp.path() / "elsewhere") << "not Lumora's";
  ::chmod((tmp.path() / "elsewhere").c_str(), 0644);
  // chmod follows links, so a walk that did not skip this one would turn the target's 0644 into
  // 0600.
  fs::create_symlink(tmp.path() / "elsewhere", data / "link");
  ::chmod((data / "cache" / "payloads" / "00" / "p.bin").c_str(), 0755);  // an owner's x bit stays

  ASSERT_TRUE(resolve_data_folder("Lumora"));
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "cache"), 0700u);
  EXPECT_EQ(mode_of(data / "cache" / "payloads" / "00"), 0700u);
  EXPECT_EQ(mode_of(data / "cache" / "metadata.sqlite3"), 0600u);
  // The walk masks with 07700 instead of setting a fixed mode: 0755 becomes 0700 here, and 0644
  // became 0600 above.
  EXPECT_EQ(mode_of(data / "cache" / "payloads" / "00" / "p.bin"), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "elsewhere"), 0644u);
}

TEST(FolderLockTest, OneHolderAtATimeAndFreeAgainOnceLetGo) {
  TempDir tmp;
  {
    // `first` must stay alive to the end of this block; its destructor frees the lock for the take
    // after it.
    auto first = FolderLock::take(tmp.path());
    ASSERT_TRUE(first) << first.error().describe();
    auto second = FolderLock::take(tmp.path());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, EWOULDBLOCK);
    EXPECT_EQ(mode_of(tmp.path() / "instance.lock"), 0600u);
    // Another process is refused as well.
    EXPECT_EQ(run_process("/usr/bin/flock", {"--nonblock", (tmp.path() / "instance.lock").string(), "true"}).value(), 1);
  }
  EXPECT_TRUE(FolderLock::take(tmp.path()));
  // take() does not create a missing folder.
  EXPECT_FALSE(FolderLock::take(tmp.path() / "missing"));
}

TEST(RandomTest, FillsAndDiffers) {
  std::vector<std::uint8_t> a(64), b(64);
  ASSERT_TRUE(random_bytes(a).has_value());
  ASSERT_TRUE(random_bytes(b).has_value());
  EXPECT_NE(a, b);
}

namespace {

// The smaps lines of the mapping that holds `address`.
std::string mapping_of(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::string line, found;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t from = 0, to = 0;
    // A header line such as "7f00-7f20 rw-p 00000000 00:00 0" has its first space before its first
    // colon; a field line such as "VmFlags: rd wr" has the colon first.
    if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2 && line.find(':') > line.find(' ')) {
      // The next header ends the mapping that was being collected.
      if (inside) break;
      inside = at >= from && at < to;
    }
    if (inside) found += line + "\n";
  }
  return found;
}

}  // namespace

// A chunk buffer of megabytes in 4 KiB pages costs one page fault per page the first time
// it is filled, which in a virtual machine is most of an upload's processor time.
TEST(PageBufferTest, MegabytesComeAlignedToHugePagesAndMarkedForThem) {
  constexpr std::size_t kHuge = 2u << 20;
  // An exact multiple of 2 MiB, a size that rounds up from 16 MiB + 5 bytes to 18 MiB, and one
  // small enough for the heap.
  for (std::size_t bytes : {std::size_t{16} << 20, (std::size_t{16} << 20) + 5, std::size_t{100}}) {
    PageBuffer buffer = allocate_page_buffer(bytes);
    ASSERT_NE(buffer.get(), nullptr) << bytes;
    buffer[0] = 1;
    // The last byte would fault if allocate_page_buffer gave back too much of the tail.
    buffer[bytes - 1] = 2;
    EXPECT_EQ(buffer[0] + buffer[bytes - 1], 3);
    // Heap memory carries no promise of 2 MiB alignment.
    if (bytes < kHuge) continue;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.get()) % kHuge, 0u) << bytes;
    // A kernel built without huge pages refuses the advice; the alignment above still holds.
    if (!fs::exists("/sys/kernel/mm/transparent_hugepage/enabled")) continue;
    // "hg": advised for huge pages, which the kernel then uses where it has them to give.
    const std::string mapping = mapping_of(buffer.get());
    // The search for the flag starts here, so text earlier in the mapping cannot match it.
    const auto flags = mapping.find("VmFlags:");
    ASSERT_NE(flags, std::string::npos) << mapping;
    EXPECT_NE(mapping.find(" hg", flags), std::string::npos)
        << bytes << " bytes; the mapping:\n" << mapping;
  }
}

TEST(FileTest, CanonicalPathResolvesLinksAndDots) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "dir");
  std::ofstream(tmp.path() / "dir" / "file.txt") << "hello";
  fs::create_symlink(tmp.path() / "dir" / "file.txt", tmp.path() / "link");
  // The expected path is canonical too, in case the scratch folder itself is reached through a
  // link.
  auto real = fs::canonical(tmp.path() / "dir" / "file.txt");
  EXPECT_EQ(canonical_path(tmp.path() / "link").value(), real);
  EXPECT_EQ(canonical_path(tmp.path() / "dir" / ".." / "dir" / "file.txt").value(), real);
  EXPECT_FALSE(canonical_path(tmp.path() / "missing").has_value());
}

TEST(FileTest, InfoTellsRegularFilesSizesAndTimes) {
  TempDir tmp;
  std::ofstream(tmp.path() / "f") << "12345";
  // Access time, then modification time; the odd nanoseconds show whether the fraction of the
  // second is kept.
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
  // The shell kills itself with signal 15, so the result is 143.
  EXPECT_EQ(run_process("/bin/sh", {"-c", "kill -TERM $$"}).value(), 128 + SIGTERM);
  // A program that cannot be started is an error, not an exit code.
  EXPECT_FALSE(run_process("/nonexistent/program", {}).has_value());
}

TEST(ProcessTest, ExecutableFolderHoldsThisTest) {
  auto folder = executable_folder();
  ASSERT_TRUE(folder.has_value()) << folder.error().describe();
  // Depends on the test binary being named platform_test.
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
  // The death test runs the call in a child process and matches the child's standard error, so the
  // abort does not end this test run.
  EXPECT_DEATH(fail_fast("failed to build Lumora: test"), "failed to build Lumora: test");
}

TEST(CaptureTest, LinuxCannotExcludeWindowsFromCapture) {
  EXPECT_FALSE(set_capture_excluded(nullptr, true).has_value());
}

}  // namespace
}  // namespace lumora::platform
