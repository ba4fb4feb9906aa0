// File primitives on Windows: whole-file reads and writes, an optional flush to the
// device, and a rename that never replaces. OutputFile keeps a C runtime descriptor.

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "platform/platform.h"
#include "platform/windows_support.h"

namespace lumora::platform {
namespace {

std::string name_of(const std::filesystem::path& path) { return windows::narrow(path.native()); }

// For failures of C runtime calls, which set errno rather than the Win32 last error. The braced
// list evaluates left to right, so errno is read before the message is built.
OsError crt_error(std::string operation, const std::filesystem::path& path) {
  return OsError{errno, operation + " " + name_of(path), {}};
}

constexpr std::size_t kPiece = 1u << 30;  // the C runtime and ReadFile take 32-bit counts

}  // namespace

std::expected<void, OsError> create_private_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(OsError{ec.value(), "create " + name_of(folder), ec.message()});
  // A failed query lands here too: is_directory returns false when it sets ec, so the caller sees
  // ENOTDIR either way.
  if (!std::filesystem::is_directory(folder, ec))
    return std::unexpected(OsError{ENOTDIR, "create " + name_of(folder), "not a folder"});
  return {};
}

// A file that already exists counts as success and keeps its content, because _O_EXCL makes the
// open fail instead of touching it.
std::expected<void, OsError> create_private_file(const std::filesystem::path& file) {
  int fd = ::_wopen(file.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0 && errno == EEXIST) return {};
  if (fd < 0) return std::unexpected(crt_error("create", file));
  ::_close(fd);
  return {};
}

std::expected<FolderLock, OsError> FolderLock::take(const std::filesystem::path& folder) {
  // The file may stay behind after its holder ends; only an open handle locks, so OPEN_ALWAYS
  // takes over a leftover file. Null security attributes keep the handle from being inherited, so
  // a started program cannot hold the lock on.
  const std::filesystem::path file = folder / "instance.lock";
  // No sharing: the open itself is the lock, and the system drops it with the process.
  HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // Saved before the message is built, since later calls may overwrite the last error.
    const DWORD error = ::GetLastError();
    OsError failure = windows::system_error(error, "lock " + name_of(file));
    // Another open handle on the file means the folder is in use; EWOULDBLOCK is the code the
    // Linux implementation reports for that too.
    if (error == ERROR_SHARING_VIOLATION) failure.code = EWOULDBLOCK;
    return std::unexpected(failure);
  }
  return FolderLock(reinterpret_cast<std::intptr_t>(handle));
}

// Leaves -1 behind so that only the new owner closes the handle; a second close would end the lock
// early.
FolderLock::FolderLock(FolderLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

FolderLock::~FolderLock() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::expected<OutputFile, OsError> OutputFile::create(const std::filesystem::path& path) {
  // An existing file is emptied right here, before any write. _O_BINARY keeps the C runtime from
  // turning each line feed into a carriage return and line feed.
  int fd = ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) return std::unexpected(crt_error("create", path));
  return OutputFile(fd, path);
}

OutputFile::OutputFile(OutputFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

// Closes a file that never reached finish, or whose flush failed; an error of this close goes
// unreported.
OutputFile::~OutputFile() {
  if (fd_ >= 0) ::_close(fd_);
}

std::expected<void, OsError> OutputFile::write(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // At most 1 GiB a call, which also fits the int that _write returns: 2.5 GiB goes out as 1, 1
    // and 0.5 GiB if each call writes all it is given. An empty span makes no call and succeeds.
    unsigned piece = static_cast<unsigned>(std::min(kPiece, bytes.size() - done));
    int n = ::_write(fd_, bytes.data() + done, piece);
    if (n < 0) return std::unexpected(crt_error("write", path_));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Flushes before closing, while the descriptor still has its system handle. _get_osfhandle only
// lends that handle; _close releases it. To be called at most once, as fd_ is -1 afterwards.
std::expected<void, OsError> OutputFile::finish(bool durable) {
  if (durable && !::FlushFileBuffers(reinterpret_cast<HANDLE>(::_get_osfhandle(fd_))))
    return std::unexpected(windows::last_error("flush " + name_of(path_)));
  int fd = fd_;
  // Cleared before the close, so that even when _close fails the destructor does not close the
  // same number again.
  fd_ = -1;
  if (::_close(fd) != 0) return std::unexpected(crt_error("close", path_));
  return {};
}

// Not atomic: a failed write leaves a shortened file at path, closed by the destructor of `file`.
std::expected<void, OsError> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                        bool durable) {
  auto file = OutputFile::create(path);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->write(bytes); !written) return written;
  return file->finish(durable);
}

std::expected<std::vector<std::uint8_t>, OsError> read_file(const std::filesystem::path& path) {
  // Full sharing lets others write, rename or delete the file while it is read here.
  windows::Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return std::unexpected(windows::last_error("open " + name_of(path)));
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.handle, &size)) return std::unexpected(windows::last_error("stat " + name_of(path)));
  std::vector<std::uint8_t> data(static_cast<std::size_t>(std::max<LONGLONG>(size.QuadPart, 0)));
  std::size_t done = 0;
  // The size is a hint: a file that grows or shrinks while read is still read to its end.
  for (;;) {
    // A full buffer must grow before the next read: asking for 0 bytes would return 0 and look
    // like the end. A 10000-byte file read in one call grows the buffer to 14096, gets 0 bytes
    // next, and is cut back to 10000. An empty file takes the same path from 0 to 4096 and back.
    if (done == data.size()) data.resize(data.size() + 4096);
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min(kPiece, data.size() - done));
    if (!::ReadFile(file.handle, data.data() + done, want, &got, nullptr))
      return std::unexpected(windows::last_error("read " + name_of(path)));
    if (got == 0) break;
    done += got;
  }
  data.resize(done);
  return data;
}

std::expected<void, OsError> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of becoming a copy and
  // delete.
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
  return std::unexpected(windows::last_error("rename " + name_of(from)));
}

std::expected<void, OsError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists.
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
  return std::unexpected(windows::last_error("rename " + name_of(from) + " to " + name_of(to)));
}

std::expected<void, OsError> sync_folder(const std::filesystem::path& folder) {
  // NTFS journals folder entries itself; a flushed file that was renamed is durable
  // once MoveFileExW with MOVEFILE_WRITE_THROUGH returns.
  DWORD attributes = ::GetFileAttributesW(folder.c_str());
  // Nothing is flushed; the query only makes a missing or unreachable folder an error.
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(windows::last_error("open " + name_of(folder)));
  return {};
}

}  // namespace lumora::platform
