// File primitives the cache needs beyond std::filesystem: whole-file reads and writes
// that report errno, an optional flush to the device, a rename that never replaces,
// private folders and files, and the lock of a data folder.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/platform.h"

namespace lumora::platform {
namespace {

OsError error_for(std::string operation, const std::filesystem::path& path) {
  return OsError{errno, operation + " " + path.string(), {}};
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

}  // namespace

std::expected<void, OsError> create_private_folders(const std::filesystem::path& folder) {
  // Parents first; each one made here is private too (as the XDG base directories want
  // of a data home that does not exist yet).
  std::filesystem::path path;
  for (const auto& part : folder) {
    path /= part;
    if (::mkdir(path.c_str(), kPrivateFolderMode) == 0 || errno == EEXIST) continue;
    return std::unexpected(error_for("create", path));
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::unexpected(error_for("create", folder));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(OsError{ENOTDIR, "create " + folder.string(), {}});
  return {};
}

std::expected<void, OsError> create_private_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0 && errno == EEXIST) return {};
  if (fd < 0) return std::unexpected(error_for("create", file));
  ::close(fd);
  return {};
}

std::expected<FolderLock, OsError> FolderLock::take(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / "instance.lock";
  // Close-on-exec: a program Lumora starts (the installer of an update) must not keep the
  // lock after Lumora has ended.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
  if (fd < 0) return std::unexpected(error_for("open", file));
  // flock, not a pid file: the system lets go of it however the holder ends.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    OsError error = error_for("lock", file);
    if (error.code == EAGAIN) error.code = EWOULDBLOCK;
    ::close(fd);
    return std::unexpected(error);
  }
  return FolderLock(fd);
}

FolderLock::FolderLock(FolderLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

FolderLock::~FolderLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::expected<OutputFile, OsError> OutputFile::create(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return std::unexpected(error_for("create", path));
  return OutputFile(fd, path);
}

OutputFile::OutputFile(OutputFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, OsError> OutputFile::write(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error_for("write", path_));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, OsError> OutputFile::finish(bool durable) {
  if (durable && ::fsync(fd_) != 0) return std::unexpected(error_for("flush", path_));
  int fd = fd_;
  fd_ = -1;
  // A failing close can report a deferred write error (NFS); it must not pass silently.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(error_for("close", path_));
  return {};
}

std::expected<void, OsError> write_file(const std::filesystem::path& path,
                                        std::span<const std::uint8_t> bytes, bool durable) {
  auto file = OutputFile::create(path);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->write(bytes); !written) return written;
  return file->finish(durable);
}

std::expected<std::vector<std::uint8_t>, OsError> read_file(const std::filesystem::path& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(error_for("open", path));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(error_for("stat", path));
  std::vector<std::uint8_t> data;
  // The size is a hint: a file that grows or shrinks while read is still read to its end.
  data.resize(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
  std::size_t done = 0;
  for (;;) {
    std::uint8_t probe[512];
    bool full = done == data.size();
    // Once the expected size is in, a small read confirms the end without growing the buffer.
    ssize_t n = full ? ::read(file.fd, probe, sizeof probe) : ::read(file.fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error_for("read", path));
    }
    if (n == 0) break;
    if (full) data.insert(data.end(), probe, probe + n);
    done += static_cast<std::size_t>(n);
  }
  data.resize(done);
  return data;
}

std::expected<void, OsError> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return std::unexpected(OsError{errno, "rename " + from.string(), {}});
}

std::expected<void, OsError> rename_no_replace(const std::filesystem::path& from,
                                               const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS)
    return std::unexpected(OsError{errno, "rename " + from.string() + " to " + to.string(), {}});
  // File systems without RENAME_NOREPLACE: a hard link also refuses an existing target.
  if (::link(from.c_str(), to.c_str()) != 0)
    return std::unexpected(OsError{errno, "link " + from.string() + " to " + to.string(), {}});
  ::unlink(from.c_str());
  return {};
}

std::expected<void, OsError> sync_folder(const std::filesystem::path& folder) {
  Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return std::unexpected(error_for("open", folder));
  if (::fsync(dir.fd) != 0) return std::unexpected(error_for("flush", folder));
  return {};
}

}  // namespace lumora::platform
