/*
 * Copies a package into a fresh folder only its owner can enter, then spawns a separate program to
 * install it. The one-argument start_installer finds that program and this process's command line
 * through /proc, and passes both to the three-argument form, which does the work. That form
 * creates the folder, writes and syncs the file, closes it and only then spawns, so the child
 * never sees a partial package. Once the folder exists, each failure removes it before the error
 * is returned.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/ids.h"
#include "updater/installer.h"

extern char** environ;

namespace lumora::updater {
namespace {

// The first variable that holds an absolute path to an existing directory wins. A relative value
// such as "run/me" is passed over, as its meaning would change with the working directory.
std::filesystem::path runtime_base() {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') continue;
    struct stat info{};
    if (::stat(value, &info) == 0 && S_ISDIR(info.st_mode)) return value;
  }
  return "/tmp";
}

// A write may take fewer bytes than asked: if 4 of 10 are taken, the loop goes on with the
// remaining 6. An interrupted write is tried again, and an empty span succeeds without writing.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

// Removes the installer and its folder after a failed start.
void remove_folder(const std::filesystem::path& folder) {
  std::error_code ignored;
  // The file goes first, because a folder is removed only when empty. Errors are dropped so that
  // the caller still reports the failure that led here.
  std::filesystem::remove(folder / kInstallerName, ignored);
  std::filesystem::remove(folder, ignored);
}

// <prefix>/bin/lumora -> <prefix>/libexec/lumora/lumora-update-installer; a build folder keeps
// the same layout (src/app/lumora, src/libexec/lumora/).
std::filesystem::path installed_program() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return self.parent_path().parent_path() / "libexec" / "lumora" / kInstallerProgram;
}

// This process's program and arguments, as the kernel keeps them.
std::vector<std::string> own_command_line() {
  std::vector<std::string> words;
  std::error_code error;
  words.push_back(std::filesystem::read_symlink("/proc/self/exe", error).string());
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string word;
  bool first = true;
  while (std::getline(in, word, '\0')) {
    // The first word is how the program was called, perhaps a bare name, so the link's full path
    // stands in for it. Words end in a null byte, so "/home/a b" stays one argument.
    if (!first) words.push_back(word);
    first = false;
  }
  return words;
}

}  // namespace

bool installed_from_package() {
  std::error_code error;
  // Both sides are resolved through symbolic links, so a listed path matches even when it reaches
  // this program through a linked folder.
  const auto self = std::filesystem::canonical("/proc/self/exe", error);
  if (error) return false;
  std::ifstream list("/var/lib/dpkg/info/" + std::string(config::kPackageName) + ".list");
  for (std::string line; std::getline(list, line);) {
    if (line.empty() || line[0] != '/') continue;
    // A listed file that no longer exists is passed over without ending the search.
    std::error_code missing;
    if (std::filesystem::canonical(line, missing) == self && !missing) return true;
  }
  return false;
}

std::expected<std::filesystem::path, InstallerError> start_installer(std::span<const std::uint8_t> package) {
  return start_installer(package, installed_program(), own_command_line());
}

std::expected<std::filesystem::path, InstallerError> start_installer(std::span<const std::uint8_t> package,
                                                                     const std::filesystem::path& program,
                                                                     const std::vector<std::string>& restart) {
  // mkdtemp draws six random characters; a random prefix makes the name unguessable too.
  auto prefix = random_hex(8);
  if (!prefix) return std::unexpected(InstallerError::NoFolder);
  std::string pattern = (runtime_base() / ("lumora-update-" + *prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so the pattern holds the real name only after this call.
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(InstallerError::NoFolder);
  const std::filesystem::path folder = pattern;  // mkdtemp made it with mode 0700
  const std::filesystem::path installer = folder / kInstallerName;

  int fd = ::open(installer.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    remove_folder(folder);
    return std::unexpected(InstallerError::WriteFailed);
  }
  // Readable by its owner only: PackageKit reads it as the administrator.
  bool written = write_all(fd, package) && ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
  // close stands first so that the descriptor is closed even when writing has failed.
  written = ::close(fd) == 0 && written;
  if (!written) {
    remove_folder(folder);
    return std::unexpected(InstallerError::WriteFailed);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // Its own session: the installer outlives Lumora and no terminal signal reaches both.
  bool ready = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                         POSIX_SPAWN_SETSIGDEF) == 0;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals would otherwise carry over into the installer. If one step fails,
  // nothing is spawned and the status stays -1, which ends as StartFailed.
  ready = ready && posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
          posix_spawnattr_setsigdefault(&attributes, &all) == 0 &&
          posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
          posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
  int status = -1;
  if (ready) {
    std::vector<std::string> words{program.string(), kQuietFlag, installer.string(), "--after",
                                   std::to_string(::getpid()), "--"};
    words.insert(words.end(), restart.begin(), restart.end());
    std::vector<char*> argv;
    // These pointers lead into the words, so the list must be complete before they are taken.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    status = posix_spawn(&child, words[0].c_str(), &actions, &attributes, argv.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (status != 0) {
    remove_folder(folder);
    return std::unexpected(InstallerError::StartFailed);
  }
  return installer;
}

}  // namespace lumora::updater
