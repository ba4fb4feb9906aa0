// The Windows port: errors, text, random bytes, the data folder, paths and file times,
// fail-fast and capture exclusion. Processes, the registry, files and data protection
// have their own files.

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/lock_trust.h"
#include "platform/platform.h"
#include "platform/windows_support.h"

namespace lumora::platform {
namespace windows {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int size = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                                   nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0)
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), size, nullptr,
                          nullptr);
  return out;
}

namespace {

int nearest_errno(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_BAD_EXE_FORMAT:
      return ENOEXEC;
    default:
      return EIO;
  }
}

std::string system_message(DWORD error) {
  wchar_t* text = nullptr;
  DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
      0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (length > 0 && text) message = narrow(std::wstring_view(text, length));
  if (text) ::LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                              message.back() == '.'))
    message.pop_back();
  if (message.empty()) message = "system error " + std::to_string(error);
  return message;
}

}  // namespace

OsError system_error(DWORD error, std::string operation) {
  return OsError{nearest_errno(error), std::move(operation), system_message(error)};
}

OsError last_error(std::string operation) { return system_error(::GetLastError(), std::move(operation)); }

}  // namespace windows

using windows::Handle;
using windows::last_error;

std::string OsError::describe() const {
  std::string text = operation.empty() ? std::string() : operation + ": ";
  // The system's own message when there is one, else the C library's text for the code.
  if (!detail.empty()) return text + detail;
  return text + std::strerror(code);
}

std::expected<void, OsError> random_bytes(std::span<std::uint8_t> out) {
  // ProcessPrng (bcryptprimitives.dll) is the system generator BCryptGenRandom itself
  // draws from; systems without it get BCryptGenRandom.
  using ProcessPrngFn = BOOL(WINAPI*)(PBYTE, SIZE_T);
  static const ProcessPrngFn process_prng = [] {
    HMODULE module = ::LoadLibraryExW(L"bcryptprimitives.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return module ? reinterpret_cast<ProcessPrngFn>(reinterpret_cast<void*>(::GetProcAddress(module, "ProcessPrng")))
                  : nullptr;
  }();
  if (out.empty()) return {};
  if (process_prng) {
    if (process_prng(out.data(), out.size())) return {};
    return std::unexpected(OsError{EIO, "ProcessPrng", "the system random generator failed"});
  }
  std::size_t done = 0;
  while (done < out.size()) {
    ULONG piece = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 30));
    NTSTATUS status = ::BCryptGenRandom(nullptr, out.data() + done, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status != 0) return std::unexpected(OsError{EIO, "BCryptGenRandom", "the system random generator failed"});
    done += piece;
  }
  return {};
}

std::expected<ResolvedDataFolder, OsError> resolve_data_folder_for_lock(std::string_view product) {
  auto folder = resolve_data_folder(product);
  if (!folder) return std::unexpected(folder.error());
  return ResolvedDataFolder{std::move(*folder), false};  // the user's own profile
}

std::optional<std::string> lock_file_distrust(const std::filesystem::path&, bool, bool) { return std::nullopt; }

std::expected<std::filesystem::path, OsError> resolve_data_folder(std::string_view product) {
  DWORD size = ::GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0);
  std::wstring base(size, L'\0');
  if (size > 0) {
    DWORD got = ::GetEnvironmentVariableW(L"LOCALAPPDATA", base.data(), size);
    base.resize(got < size ? got : 0);
  }
  if (base.empty()) return std::unexpected(OsError{0, {}, "LOCALAPPDATA is not available"});
  std::filesystem::path folder = std::filesystem::path(base) / windows::widen(product);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(OsError{ec.value(), "create " + windows::narrow(folder.native()), ec.message()});
  if (!std::filesystem::is_directory(folder, ec))
    return std::unexpected(OsError{ENOTDIR, "create " + windows::narrow(folder.native()), "not a folder"});
  return folder;
}

namespace {

// Opens a file or folder only to ask about it; links are followed.
Handle open_for_query(const std::filesystem::path& path) {
  return Handle(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

}  // namespace

std::expected<std::filesystem::path, OsError> canonical_path(const std::filesystem::path& path) {
  Handle file = open_for_query(path);
  if (!file.valid()) return std::unexpected(last_error("open " + windows::narrow(path.native())));
  // The extended-length form ("\\?\C:\..." or "\\?\UNC\server\share\...") is the
  // canonical form: it is what the upload queue stores and what drops are matched by.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD got = ::GetFinalPathNameByHandleW(file.handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                            FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (got == 0) return std::unexpected(last_error("final path of " + windows::narrow(path.native())));
    if (got < buffer.size()) {
      buffer.resize(got);
      return std::filesystem::path(buffer);
    }
    buffer.resize(got);  // `got` counts the terminator when the buffer was too small
  }
}

namespace {

std::expected<FileInfo, OsError> info_of(HANDLE file, const std::filesystem::path& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info))
    return std::unexpected(last_error("stat " + windows::narrow(path.native())));
  // 100-nanosecond ticks since 1601; the Unix epoch is 116444736000000000 ticks later.
  const std::int64_t ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime);
  const std::int64_t since_epoch = ticks - 116444736000000000LL;
  std::int64_t seconds = since_epoch / 10000000;
  std::int64_t rest = since_epoch % 10000000;
  if (rest < 0) {  // floor, so that a time before 1970 stays before it
    rest += 10000000;
    --seconds;
  }
  const bool folder = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  return FileInfo{
      .regular = !folder && ::GetFileType(file) == FILE_TYPE_DISK,
      .size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
      .modified_seconds = seconds,
      .modified_nanoseconds = rest * 100,
      // The volume's serial number and the file's index on it name the file, as device
      // and inode do on Linux.
      .device = info.dwVolumeSerialNumber,
      .file_id = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
  };
}

}  // namespace

std::expected<FileInfo, OsError> file_info(const std::filesystem::path& path) {
  Handle file = open_for_query(path);
  if (!file.valid()) return std::unexpected(last_error("open " + windows::narrow(path.native())));
  return info_of(file.handle, path);
}

std::expected<RangeRead, OsError> read_file_range(const std::filesystem::path& path, std::uint64_t offset,
                                                  std::span<std::uint8_t> into) {
  // Others may keep writing, renaming or deleting the file while it is read, as on Linux;
  // the metadata before and after tells the caller whether that happened.
  Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return std::unexpected(last_error("open " + windows::narrow(path.native())));
  RangeRead result;
  auto before = info_of(file.handle, path);
  if (!before) return std::unexpected(before.error());
  result.before = *before;
  constexpr std::size_t kPiece = 1u << 30;  // ReadFile takes 32-bit counts
  while (result.bytes < into.size()) {
    const std::uint64_t position = offset + result.bytes;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    const DWORD want = static_cast<DWORD>(std::min(kPiece, into.size() - result.bytes));
    DWORD got = 0;
    if (!::ReadFile(file.handle, into.data() + result.bytes, want, &got, &at)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return std::unexpected(last_error("read " + windows::narrow(path.native())));
    }
    if (got == 0) break;
    result.bytes += got;
  }
  auto after = info_of(file.handle, path);
  if (!after) return std::unexpected(after.error());
  result.after = *after;
  return result;
}

std::expected<std::filesystem::path, OsError> executable_folder() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD got = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (got == 0) return std::unexpected(last_error("name of the running executable"));
    if (got < buffer.size()) {
      buffer.resize(got);
      return std::filesystem::path(buffer).parent_path();
    }
    buffer.resize(buffer.size() * 2);  // truncated: try a larger buffer
  }
}

[[noreturn]] void fail_fast(std::string_view diagnostic) {
  std::string line(diagnostic);
  line += '\n';
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (err && err != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    ::WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }
  // __fastfail(FAST_FAIL_FATAL_APP_EXIT): the x64 form of the intrinsic, which this
  // toolchain's headers do not declare. Ends the process at once, no handlers.
  __asm__ __volatile__("int $0x29" : : "c"(7u) : "memory");
  __builtin_unreachable();
}

std::expected<void, OsError> set_capture_excluded(void* native_window, bool excluded) {
  constexpr DWORD kExcludeFromCapture = 0x00000011;  // WDA_EXCLUDEFROMCAPTURE, Windows 10 2004+
  if (!::SetWindowDisplayAffinity(static_cast<HWND>(native_window), excluded ? kExcludeFromCapture : WDA_NONE))
    return std::unexpected(last_error("exclude window from capture"));
  return {};
}

}  // namespace lumora::platform
