#pragma once
// What every operating-system port of Lumora provides. Domain code reaches the OS only
// through this header; each platform has one implementation file per service
// (platform_linux.cc, protect_linux.cc, ...).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::platform {

// A failed OS call: the errno-style code and the operation that failed. describe()
// gives the system's own text, e.g. "create data folder: Permission denied".
// On Windows, `code` is the nearest errno value of the system error (ENOENT, EEXIST,
// EACCES, ...) so callers test one set of codes, and `detail` carries the system's message.
// What kept protect_for_user or unprotect_for_user from working, as far as a person can do
// something about it (install a keyring, unlock it, ...).
enum class ProtectionProblem { Unspecified, NoKeyring, KeyringLocked, KeyNotHeld, DamagedBlob };

struct OsError {
  int code = 0;           // errno value; 0 when the failure has no system code
  std::string operation;  // what was attempted
  std::string detail;     // a fixed text used instead of strerror when code is 0
  ProtectionProblem problem = ProtectionProblem::Unspecified;  // protection failures only
  std::string describe() const;
};

// Fills `out` from the system's cryptographically secure generator (getrandom).
std::expected<void, OsError> random_bytes(std::span<std::uint8_t> out);

// The per-user data folder, $XDG_DATA_HOME/<product>, else $HOME/.local/share/<product>,
// created with its parents on every call. Neither variable set (or set empty) is an
// error whose detail says so. It holds what only its user may read: it is created private
// (below), and a folder that others can reach (made by an earlier version under the
// user's umask) is made private again with everything in it.
std::expected<std::filesystem::path, OsError> resolve_data_folder(std::string_view product);

// Folders and files of the data folder are the user's alone: every folder this creates is
// 0700 and every file 0600 (create_private_folders, OutputFile, write_file,
// create_private_file), whatever the umask lets others have. Windows: the data folder
// lies in the user's own profile, whose permissions the folders and files inherit.

// Creates `folder` and its missing parents, each private. An existing folder is fine.
std::expected<void, OsError> create_private_folders(const std::filesystem::path& folder);

// Creates `file` empty and private when nothing is there; an existing file is left as it
// is (its content untouched). For files that a library then opens by name (the index).
std::expected<void, OsError> create_private_file(const std::filesystem::path& file);

// Held by the one process that works on a data folder, until it ends (also when it
// crashes: the system releases it). take() fails with code EWOULDBLOCK while another
// process holds the lock of `folder`.
class FolderLock {
 public:
  static std::expected<FolderLock, OsError> take(const std::filesystem::path& folder);
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&&) = delete;
  ~FolderLock();

 private:
  explicit FolderLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;  // descriptor on Linux, HANDLE on Windows
};

// The canonical path of an existing file, resolved on the opened file.
std::expected<std::filesystem::path, OsError> canonical_path(const std::filesystem::path& path);

struct FileInfo {
  bool regular = false;
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;      // since 1970
  std::int64_t modified_nanoseconds = 0;  // within that second
  // Which file this is: equal pairs name the same file, whatever path reached it.
  std::uint64_t device = 0;
  std::uint64_t file_id = 0;
};

// Metadata of the file a path names, following symbolic links.
std::expected<FileInfo, OsError> file_info(const std::filesystem::path& path);

// What one positioned read found: the bytes read (fewer than asked at the end of the
// file) and the metadata of the open file just before and just after the read, so a caller
// can tell whether the bytes belong to the file it expects.
struct RangeRead {
  std::size_t bytes = 0;
  FileInfo before;
  FileInfo after;
};

// Reads up to `into.size()` bytes at `offset` of the file `path` names. Blocking.
std::expected<RangeRead, OsError> read_file_range(const std::filesystem::path& path, std::uint64_t offset,
                                                  std::span<std::uint8_t> into);

// Creates (private) or truncates `path` and writes `bytes`. With `durable`, the data reaches the
// storage device before this returns (for files whose loss would be unrecoverable).
std::expected<void, OsError> write_file(const std::filesystem::path& path,
                                        std::span<const std::uint8_t> bytes, bool durable = false);

// A file written from its start in pieces: created (private) or truncated by create(),
// closed by finish() or, without any guarantee, when dropped.
class OutputFile {
 public:
  static std::expected<OutputFile, OsError> create(const std::filesystem::path& path);
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile();
  std::expected<void, OsError> write(std::span<const std::uint8_t> bytes);
  // Closes the file, reporting any deferred write error; `durable` flushes it to the device.
  std::expected<void, OsError> finish(bool durable = false);

 private:
  OutputFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// Memory for a buffer of megabytes that is filled soon after (an upload's chunk). In 4 KiB
// pages, its first fill costs a page fault per page: 4096 for 16 MiB, tens of milliseconds of
// kernel time in a virtual machine, on every chunk buffer of every upload. On Linux it is
// therefore mapped on its own, aligned to 2 MiB and offered to the kernel for huge pages;
// elsewhere, or when that mapping fails, it is ordinary heap memory.
struct PageBufferRelease {
  std::size_t mapped_bytes = 0;  // 0: heap memory
  void operator()(std::uint8_t* memory) const noexcept;
};
using PageBuffer = std::unique_ptr<std::uint8_t[], PageBufferRelease>;
// Throws std::bad_alloc when there is no memory at all, as new[] does.
PageBuffer allocate_page_buffer(std::size_t bytes);

// The whole content of a file. A missing file fails with code ENOENT.
std::expected<std::vector<std::uint8_t>, OsError> read_file(const std::filesystem::path& path);

// Moves `from` to `to` only if nothing exists at `to`; otherwise fails with code EEXIST
// and leaves both files as they were. Atomic with respect to other processes.
std::expected<void, OsError> rename_no_replace(const std::filesystem::path& from,
                                               const std::filesystem::path& to);

// Moves `from` to `to`, replacing a file at `to` in one step: another process sees the old
// file or the new one, never neither. On Windows the move is written through to the disk
// before this returns.
std::expected<void, OsError> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes the entries of a folder (files created, renamed or removed in it) durable.
std::expected<void, OsError> sync_folder(const std::filesystem::path& folder);

// Starts `program` with `arguments` (argv[1..], UTF-8) and waits for it without a time
// limit; returns its exit code, or 128 + signal number when a signal ended it. No shell
// and no search path: the program receives exactly these arguments (on Windows each is
// quoted by the command-line rules the C runtime undoes).
std::expected<int, OsError> run_process(const std::filesystem::path& program,
                                        const std::vector<std::string>& arguments);

// The folder that holds the running executable.
std::expected<std::filesystem::path, OsError> executable_folder();

// Writes the diagnostic and a line feed to standard error, then terminates at once
// without exit handlers.
[[noreturn]] void fail_fast(std::string_view diagnostic);

// The proxies the desktop's settings name for a connection to `url`, most preferred first,
// each a URI ("http://host:port", "socks5://host:port", with "user:password@" when the
// settings hold credentials, so never log one as it stands); "direct://" means no proxy.
// Linux: GIO's default proxy resolver, the one the web view follows (the desktop's proxy
// settings, PAC, the environment). Windows: the user's WinHTTP settings, auto-detection and
// PAC through WinHttpGetProxyForUrl. Blocks while a PAC script is fetched and run: never on
// the UI thread.
std::expected<std::vector<std::string>, OsError> proxies_for(std::string_view url);

// --- Services whose implementations arrive with the features that need them. ---

// Protects a secret for the current user only (keyring-held wrapping key on Linux,
// DPAPI on Windows); unprotect reverses it. No keyring is a failure, never a fallback
// to the clear.
std::expected<std::vector<std::uint8_t>, OsError> protect_for_user(std::span<const std::uint8_t> secret);
std::expected<std::vector<std::uint8_t>, OsError> unprotect_for_user(std::span<const std::uint8_t> blob);

// Excludes a native window from screen capture (or includes it again). Not offered by
// X11 or Wayland: the Linux port always fails.
std::expected<void, OsError> set_capture_excluded(void* native_window, bool excluded);

enum class RegistryRoot { CurrentUser, LocalMachine };
// Which registry of a 64-bit Windows a key is read from: 32-bit programs see their own
// (HKLM\Software\Wow6432Node); HKCU\Software is one key in both views.
enum class RegistryView { Bit64, Bit32 };

// A registry key opened for reading only, in an explicit view. There is no registry on
// Linux: every key there fails to open (code ENOENT).
class RegistryKey {
 public:
  // `path` is UTF-8 with backslashes, below `root`.
  static std::expected<RegistryKey, OsError> open_read_only(RegistryRoot root, RegistryView view,
                                                            std::string_view path);
  RegistryKey(RegistryKey&& other) noexcept;
  RegistryKey& operator=(RegistryKey&&) = delete;
  ~RegistryKey();

  // The value as UTF-8 when it exists and holds a string (REG_SZ, or REG_EXPAND_SZ left
  // unexpanded); nullopt when it is missing or of another type.
  std::optional<std::string> string_value(std::string_view name) const;

 private:
  explicit RegistryKey(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;  // HKEY
};

}  // namespace lumora::platform
