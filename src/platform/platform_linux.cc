#include <fcntl.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "platform/lock_trust.h"
#include "platform/platform.h"

extern char** environ;

namespace lumora::platform {
namespace {

constexpr const char* kLockFileName = "instance.lock";  // FolderLock's (files_linux.cc)

OsError last_error(std::string operation) { return OsError{errno, std::move(operation), {}}; }

// Closes a descriptor when it leaves scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string OsError::describe() const {
  std::string text = operation.empty() ? std::string() : operation + ": ";
  if (code != 0) return text + std::strerror(code);
  return text + detail;
}

std::expected<void, OsError> random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error("getrandom"));
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}

namespace {

// A data folder that others can enter was made under a looser umask (by an earlier
// version): everything in it is narrowed to its owner, the folder itself last, so a walk
// cut short is done again at the next start. A private folder is left alone; nothing
// in it is reachable by others, and the walk over a large cache is not repeated on every
// start. Links are not followed, and what cannot be changed (not the user's) stays as it is.
// True when, before that, other users could write in the folder (and so leave a lock file
// of their own) or open the lock file in it (and so hold it).
bool make_tree_private(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 077) == 0) return false;
  struct stat lock {};
  const bool lock_open = (st.st_mode & 011) != 0 && ::lstat((folder / kLockFileName).c_str(), &lock) == 0 &&
                         (lock.st_mode & 066) != 0;
  const bool exposed = (st.st_mode & 022) != 0 || lock_open;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat entry {};
    if (::lstat(it->path().c_str(), &entry) != 0 || S_ISLNK(entry.st_mode)) continue;
    if ((entry.st_mode & 077) != 0) (void)::chmod(it->path().c_str(), entry.st_mode & 07700);
  }
  (void)::chmod(folder.c_str(), st.st_mode & 07700);
  return exposed;
}

}  // namespace

std::expected<std::filesystem::path, OsError> resolve_data_folder(std::string_view product) {
  auto resolved = resolve_data_folder_for_lock(product);
  if (!resolved) return std::unexpected(resolved.error());
  return std::move(resolved->path);
}

std::expected<ResolvedDataFolder, OsError> resolve_data_folder_for_lock(std::string_view product) {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return std::unexpected(OsError{0, {}, "XDG_DATA_HOME and HOME are not available"});
  }
  std::filesystem::path folder = base / std::string(product);
  if (auto created = create_private_folders(folder); !created) return std::unexpected(created.error());
  const bool exposed = make_tree_private(folder);
  return ResolvedDataFolder{std::move(folder), exposed};
}

std::optional<std::string> lock_file_distrust(const std::filesystem::path& folder, bool held, bool exposed) {
  struct stat st {};
  if (::lstat((folder / kLockFileName).c_str(), &st) != 0) return std::nullopt;
  // Whoever owns the file can open it whenever they like, however private the folder is now.
  if (st.st_uid != ::geteuid()) return "it belongs to another user";
  if (!S_ISREG(st.st_mode)) return "it is not a plain file";
  if (held && (exposed || (st.st_mode & 077) != 0))
    return "it is held, and other users could open it before the data folder was made private";
  return std::nullopt;
}

std::expected<std::filesystem::path, OsError> canonical_path(const std::filesystem::path& path) {
  Fd file{::open(path.c_str(), O_PATH | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(last_error("open " + path.string()));
  // The descriptor pins the file; its /proc link names what was actually opened.
  std::string link = "/proc/self/fd/" + std::to_string(file.fd);
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(link.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(last_error("realpath " + path.string()));
  return std::filesystem::path(resolved.get());
}

namespace {

FileInfo info_of(const struct stat& st) {
  return FileInfo{
      .regular = S_ISREG(st.st_mode),
      .size = static_cast<std::uint64_t>(st.st_size),
      .modified_seconds = st.st_mtim.tv_sec,
      .modified_nanoseconds = st.st_mtim.tv_nsec,
      .device = static_cast<std::uint64_t>(st.st_dev),
      .file_id = static_cast<std::uint64_t>(st.st_ino),
  };
}

}  // namespace

std::expected<FileInfo, OsError> file_info(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error("stat " + path.string()));
  return info_of(st);
}

std::expected<RangeRead, OsError> read_file_range(const std::filesystem::path& path, std::uint64_t offset,
                                                  std::span<std::uint8_t> into) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(last_error("open " + path.string()));
  RangeRead result;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(last_error("fstat " + path.string()));
  result.before = info_of(st);
  while (result.bytes < into.size()) {
    const auto position = static_cast<off_t>(offset + result.bytes);
    ssize_t got = ::pread(file.fd, into.data() + result.bytes, into.size() - result.bytes, position);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(last_error("read " + path.string()));
    if (got == 0) break;
    result.bytes += static_cast<std::size_t>(got);
  }
  if (::fstat(file.fd, &st) != 0) return std::unexpected(last_error("fstat " + path.string()));
  result.after = info_of(st);
  return result;
}

std::expected<int, OsError> run_process(const std::filesystem::path& program,
                                        const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  std::string program_text = program.string();
  argv.push_back(program_text.data());
  std::vector<std::string> copies = arguments;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program_text.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return std::unexpected(OsError{rc, "spawn " + program_text, {}});

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(last_error("wait " + program_text));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return std::unexpected(OsError{0, "wait " + program_text, "unknown exit status"});
}

[[noreturn]] void fail_fast(std::string_view diagnostic) {
  std::string line(diagnostic);
  line += '\n';
  // write(2) directly: stdio buffers might not be flushed before abort.
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  std::abort();
}

std::expected<void, OsError> set_capture_excluded(void*, bool) {
  return std::unexpected(OsError{0, "exclude window from capture", "not supported by X11 or Wayland"});
}

std::expected<std::filesystem::path, OsError> executable_folder() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(OsError{ec.value(), "read /proc/self/exe", {}});
  return self.parent_path();
}

std::expected<RegistryKey, OsError> RegistryKey::open_read_only(RegistryRoot, RegistryView,
                                                                std::string_view path) {
  return std::unexpected(OsError{ENOENT, "open registry key " + std::string(path), {}});
}

RegistryKey::RegistryKey(RegistryKey&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }

RegistryKey::~RegistryKey() = default;

std::optional<std::string> RegistryKey::string_value(std::string_view) const { return std::nullopt; }

}  // namespace lumora::platform
