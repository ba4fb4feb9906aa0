// The Windows port against a real Windows API (Wine in CI): data folder, random bytes,
// data protection (also across processes), final path names, file times, processes and
// their argument vectors, registry views, fail-fast.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include "core/clock.h"
#include "core/encoding.h"
#include "platform/platform.h"
#include "platform/testing/argument_record.h"
#include "platform/windows_support.h"

namespace lumora::platform {
namespace {

namespace fs = std::filesystem;
using windows::narrow;
using windows::widen;
using test_support::recorded_arguments;

// Runs the platform functions against the live system and compares what they return with fixed
// values or with what other processes left on disk. A typical test makes its own temporary folder,
// overrides environment variables where the code under test or a child process reads them, makes
// the call and then checks the result. The child programs are named by build macros and looked up
// beside the running test executable, so they must be built into the same folder. Cleanup rests on
// destructors running in reverse order of declaration: handles and overrides declared after a
// folder are released before that folder is removed.
fs::path sibling(const char* program) { return executable_folder().value() / program; }

// A fresh folder under the temporary folder, removed afterwards.
class TempDir {
 public:
  // Six random bytes become twelve hex digits, which keeps tests running at the same time, or
  // leftovers of an earlier run, from sharing a folder.
  TempDir() {
    auto suffix = to_hex(random_suffix());
    path_ = fs::temp_directory_path() / ("lumora-test-" + suffix);
    fs::create_directories(path_);
  }
  // The error_code overload keeps a failed removal, for example of a file still held open, from
  // throwing out of a destructor, which would end the whole test run.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  // EXPECT is used because a fatal ASSERT returns without a value and so does not compile in a
  // function that returns one.
  static std::vector<std::uint8_t> random_suffix() {
    std::vector<std::uint8_t> bytes(6);
    EXPECT_TRUE(random_bytes(bytes).has_value());
    return bytes;
  }
  fs::path path_;
};

// Sets (or removes, with nullopt) an environment variable for one test.
class EnvOverride {
 public:
  // The first call returns the length with the terminator, the second the length without it: for
  // "abc" 4 and then 3, so the resize drops the terminator. A variable that is set but empty still
  // reports 1 and is saved as an empty string, which keeps it apart from an unset one, where the
  // size is 0.
  EnvOverride(const wchar_t* name, std::optional<std::wstring> value) : name_(name) {
    DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (size > 0) {
      std::wstring old(size, L'\0');
      old.resize(::GetEnvironmentVariableW(name, old.data(), size));
      saved_ = old;
    }
    ::SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
  }
  // A null value deletes the variable, so one that was unset before the test is unset again
  // afterwards.
  ~EnvOverride() { ::SetEnvironmentVariableW(name_, saved_ ? saved_->c_str() : nullptr); }

 private:
  // Only the pointer is kept, so the name must outlive this object; the tests pass string
  // literals.
  const wchar_t* name_;
  // Holds nullopt when the variable did not exist before the override.
  std::optional<std::wstring> saved_;
};

// Binary mode keeps carriage returns as they are in the file. A file that cannot be opened reads
// as an empty string, so a comparison with expected text fails instead of throwing.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// --- data folder ---

TEST(WindowsDataFolder, LocalAppDataJoinedWithTheProductAndCreatedWithItsParents) {
  TempDir tmp;
  // Neither "Local" nor "AppData" exists yet, so the call has to create three levels, the product
  // folder included.
  const fs::path local = tmp.path() / "Local" / "AppData";
  EnvOverride env(L"LOCALAPPDATA", local.native());
  auto folder = resolve_data_folder("Lumora");
  ASSERT_TRUE(folder.has_value()) << folder.error().describe();
  EXPECT_EQ(*folder, local / "Lumora");
  EXPECT_TRUE(fs::is_directory(*folder));
  EXPECT_EQ(resolve_data_folder("Lumora").value(), *folder) << "found in place the second time";
}

TEST(WindowsDataFolder, MissingOrEmptyLocalAppDataAndAFileInThePlaceAreErrors) {
  {
    // The inner blocks end each override before the next one starts, so every case begins from the
    // process's real value.
    EnvOverride env(L"LOCALAPPDATA", std::nullopt);
    auto folder = resolve_data_folder("Lumora");
    ASSERT_FALSE(folder.has_value());
    // This error has no operation, so describe() adds no "operation: " prefix and returns the
    // detail alone.
    EXPECT_EQ(folder.error().describe(), "LOCALAPPDATA is not available");
  }
  {
    // An empty value reports size 1 and then 0 characters, so it reaches the same error as an
    // unset variable by another path.
    EnvOverride env(L"LOCALAPPDATA", L"");
    EXPECT_FALSE(resolve_data_folder("Lumora").has_value());
  }
  TempDir tmp;
  // The unnamed stream closes at the end of this statement, so the file is already in place when
  // the folder is resolved.
  std::ofstream(tmp.path() / "Lumora") << "not a folder";
  EnvOverride env(L"LOCALAPPDATA", tmp.path().native());
  EXPECT_FALSE(resolve_data_folder("Lumora").has_value());
}

// --- random bytes ---

TEST(WindowsRandom, FillsLargeAndSmallBuffersDifferently) {
  std::vector<std::uint8_t> a(4096), b(4096), one(1);
  ASSERT_TRUE(random_bytes(a).has_value());
  ASSERT_TRUE(random_bytes(b).has_value());
  // One byte may rightly hold any value, zero included, so success is all that can be checked
  // here.
  ASSERT_TRUE(random_bytes(one).has_value());
  EXPECT_NE(a, b);
  // 4096 bytes all zero (an untouched buffer) is not a random outcome.
  EXPECT_NE(a, std::vector<std::uint8_t>(4096, 0));
}

// --- data protection ---

TEST(WindowsDataProtection, RoundTripAndAnyDamageIsRefused) {
  std::vector<std::uint8_t> secret(32);
  ASSERT_TRUE(random_bytes(secret).has_value());
  auto blob = protect_for_user(secret);
  ASSERT_TRUE(blob.has_value()) << blob.error().describe();
  EXPECT_GT(blob->size(), secret.size());
  // std::search returns the end iterator when the sequence does not occur, so equality means that
  // the plain secret was not found.
  EXPECT_EQ(std::search(blob->begin(), blob->end(), secret.begin(), secret.end()), blob->end())
      << "the secret does not stand in the blob";
  auto back = unprotect_for_user(*blob);
  ASSERT_TRUE(back.has_value()) << back.error().describe();
  EXPECT_EQ(*back, secret);
  EXPECT_NE(protect_for_user(secret).value(), *blob) << "each protection is fresh";

  // The blob ends with the encrypted secret and its signature, which every
  // implementation checks (Wine leaves some header fields, such as the master-key id,
  // to the lookup of that key).
  for (std::size_t at : {blob->size() - 1, blob->size() - 21, blob->size() * 3 / 4}) {
    // Each round starts from an intact copy, so a refusal is due to one changed byte. A blob of
    // 200 bytes would be damaged at 199, 179 and 150.
    auto damaged = *blob;
    // Flipping a bit is certain to change the byte, whereas storing a fixed value could match what
    // is already there.
    damaged[at] ^= 0x01;
    EXPECT_FALSE(unprotect_for_user(damaged).has_value()) << "byte " << at << " of " << blob->size();
  }
  EXPECT_FALSE(unprotect_for_user(std::span(*blob).first(blob->size() - 1)).has_value()) << "truncated";
  EXPECT_FALSE(unprotect_for_user({}).has_value()) << "empty";
}

TEST(WindowsDataProtection, ASecretProtectedInOneProcessComesBackInAnother) {
  TempDir tmp;
  const fs::path blob_file = tmp.path() / "master.key";
  // 64 hex digits stand for 32 bytes. The check below compares text, so the digits must be spelled
  // as to_hex writes them.
  const std::string secret = "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";
  ASSERT_EQ(run_process(sibling(LUMORA_PROTECT_PROBE), {"protect", secret, narrow(blob_file.native())}).value(), 0);
  // This process reads what the other wrote...
  auto blob = read_file(blob_file);
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(to_hex(unprotect_for_user(*blob).value()), secret);

  // ...and a third process reads what this one wrote.
  std::vector<std::uint8_t> mine(32, 0x5a);
  ASSERT_TRUE(write_file(blob_file, protect_for_user(mine).value()).has_value());
  TempDir out;
  // Inheritance needs both this flag on the handle and TRUE for inherited handles in
  // CreateProcessW; without either, the child could not write to the file.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const fs::path printed = out.path() / "printed.txt";
  windows::Handle file(::CreateFileW(printed.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(file.valid());
  // CreateProcessW may modify the command line, so it needs a writable buffer, not a literal. With
  // no application name given, the program is taken from the first quoted part, and the quotes
  // keep paths with spaces whole.
  std::wstring line = L"\"" + sibling(LUMORA_PROTECT_PROBE).native() + L"\" unprotect \"" + blob_file.native() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = file.handle;
  startup.hStdError = file.handle;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process));
  ::WaitForSingleObject(process.hProcess, INFINITE);
  // Starts at a value other than the expected 0, so a failed query of the exit code cannot pass as
  // success.
  DWORD code = 99;
  ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hProcess);
  ::CloseHandle(process.hThread);
  EXPECT_EQ(code, 0u);
  ::CloseHandle(file.handle);
  // The handle was closed by hand just above; the invalid value keeps Handle from closing it a
  // second time.
  file.handle = INVALID_HANDLE_VALUE;
  EXPECT_EQ(read_text(printed), to_hex(mine) + "\n");
}

// --- paths and file times ---

TEST(WindowsFiles, FinalPathIsTheExtendedFormWhateverTheSpelling) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "Folder");
  std::ofstream(tmp.path() / "Folder" / "File.txt") << "hello";
  auto direct = canonical_path(tmp.path() / "Folder" / "File.txt");
  ASSERT_TRUE(direct.has_value()) << direct.error().describe();
  const std::wstring text = direct->native();
  EXPECT_EQ(text.substr(0, 4), L"\\\\?\\") << narrow(text);
  // "\Folder\File.txt" is 16 characters long. Only the start and the end are checked, because the
  // temporary folder itself may be spelled differently in its final form.
  EXPECT_EQ(text.substr(text.size() - 16), L"\\Folder\\File.txt") << narrow(text);

  // Enters the folder, leaves it and enters it again in another letter case, so the result must
  // take its spelling from the disk and not from the request.
  std::wstring lower = (tmp.path() / "folder" / ".." / "FOLDER" / "file.TXT").native();
  std::wstring slashes = (tmp.path() / "Folder").native() + L"/./File.txt";
  for (const std::wstring& spelling : {lower, slashes}) {
    auto resolved = canonical_path(spelling);
    ASSERT_TRUE(resolved.has_value()) << narrow(spelling);
    EXPECT_EQ(resolved->native(), text) << narrow(spelling);
  }
  auto missing = canonical_path(tmp.path() / "missing.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(WindowsFiles, LastWriteTimeInMillisecondsSinceTheUnixEpoch) {
  TempDir tmp;
  const fs::path file = tmp.path() / "f.bin";
  std::ofstream(file, std::ios::binary) << "12345";
  struct Case {
    std::uint64_t filetime;  // 100 ns ticks since 1601
    std::int64_t seconds, nanoseconds;
    // nullopt marks a time that has no millisecond value because it lies before the epoch.
    std::optional<std::uint64_t> millis;
  };
  // 2023-11-14 22:13:20.1234567 UTC; the epoch itself; one tick before it.
  for (const Case& c : {Case{116444736000000000ULL + 17000000001234567ULL, 1700000000, 123456700, 1700000000123ULL},
                        Case{116444736000000000ULL, 0, 0, 0ULL},
                        Case{116444736000000000ULL - 1, -1, 999999900, std::nullopt}}) {
    windows::Handle h(::CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(h.valid());
    // FILETIME takes the low half first. For the last case the code under test sees -1 tick, which
    // divides to 0 seconds and a remainder of -1; flooring turns that into -1 second and 9999999
    // ticks, or 999999900 nanoseconds.
    FILETIME ft{static_cast<DWORD>(c.filetime), static_cast<DWORD>(c.filetime >> 32)};
    ASSERT_TRUE(::SetFileTime(h.handle, nullptr, nullptr, &ft));
    ::CloseHandle(h.handle);
    // Marks the handle as already closed, so that it is not closed again at the end of the round.
    h.handle = INVALID_HANDLE_VALUE;

    auto info = file_info(file);
    ASSERT_TRUE(info.has_value());
    EXPECT_TRUE(info->regular);
    EXPECT_EQ(info->size, 5u);
    EXPECT_EQ(info->modified_seconds, c.seconds) << c.filetime;
    EXPECT_EQ(info->modified_nanoseconds, c.nanoseconds) << c.filetime;
    auto millis = millis_since_epoch(info->modified_seconds, info->modified_nanoseconds);
    EXPECT_EQ(millis ? std::optional<std::uint64_t>(*millis) : std::nullopt, c.millis) << c.filetime;
  }
  // A folder can be opened for this query because of FILE_FLAG_BACKUP_SEMANTICS; its directory
  // attribute then makes it not regular.
  EXPECT_FALSE(file_info(tmp.path()).value().regular);
  EXPECT_EQ(file_info(tmp.path() / "missing").error().code, ENOENT);
}

// Uploads tell by identity whether the file they read is still the one they started on.
TEST(WindowsFiles, IdentityNamesTheFileAndRangeReadsSeeItBeforeAndAfter) {
  TempDir tmp;
  ASSERT_TRUE(write_file(tmp.path() / "a", as_bytes("0123456789")).has_value());
  ASSERT_TRUE(write_file(tmp.path() / "b", as_bytes("abcdefghij")).has_value());
  // The new name comes first and the existing file second. A hard link is a second name for the
  // same file, not a copy.
  ASSERT_TRUE(::CreateHardLinkW((tmp.path() / "link").c_str(), (tmp.path() / "a").c_str(), nullptr));
  const auto a = file_info(tmp.path() / "a").value();
  const auto b = file_info(tmp.path() / "b").value();
  const auto link = file_info(tmp.path() / "link").value();
  // The file index is unique only within one volume, so the identity needs both parts.
  auto identity = [](const FileInfo& info) { return std::pair(info.device, info.file_id); };
  EXPECT_NE(identity(a), identity(b)) << "two files of the same size";
  EXPECT_EQ(identity(a), identity(link)) << "one file reached by two paths";

  struct Case {
    std::uint64_t offset;
    std::size_t length;
    std::string expected;
  };
  // With 10 bytes in the file, a read of 4 at offset 8 gets "89" and then meets the end. Starting
  // at offset 10 is a success with no bytes, not an error.
  for (const Case& c : {Case{3, 4, "3456"}, Case{8, 4, "89"}, Case{10, 4, ""}, Case{0, 10, "0123456789"}}) {
    std::vector<std::uint8_t> into(c.length, 0);
    auto read = read_file_range(tmp.path() / "link", c.offset, into);
    ASSERT_TRUE(read.has_value()) << c.offset;
    // Only the first `bytes` entries were filled; the rest of the buffer still holds its initial
    // zeros.
    EXPECT_EQ(std::string(into.begin(), into.begin() + static_cast<std::ptrdiff_t>(read->bytes)), c.expected);
    EXPECT_EQ(identity(read->before), identity(a));
    EXPECT_EQ(identity(read->after), identity(a));
    EXPECT_EQ(read->after.size, 10u);
  }
  std::vector<std::uint8_t> into(4);
  EXPECT_EQ(read_file_range(tmp.path() / "missing", 0, into).error().code, ENOENT);
}

TEST(WindowsFiles, WholeFilesAndARenameThatNeverReplaces) {
  TempDir tmp;
  const std::string text = "line one\r\nline two\n\x00\xff";
  ASSERT_TRUE(write_file(tmp.path() / "a", as_bytes(text), /*durable=*/true).has_value());
  auto back = read_file(tmp.path() / "a");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::string(back->begin(), back->end()), text) << "no line-ending translation";
  ASSERT_TRUE(write_file(tmp.path() / "b", as_bytes("other")).has_value());

  auto refused = rename_no_replace(tmp.path() / "a", tmp.path() / "b");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, EEXIST);
  // The target must be untouched after the refusal, and the next rename shows that the source
  // survived it too.
  EXPECT_EQ(read_text(tmp.path() / "b"), "other");
  ASSERT_TRUE(rename_no_replace(tmp.path() / "a", tmp.path() / "c").has_value());
  EXPECT_EQ(read_text(tmp.path() / "c"), text);
  // The old name must be gone, which tells a rename from a copy.
  EXPECT_EQ(read_file(tmp.path() / "a").error().code, ENOENT);
  EXPECT_TRUE(sync_folder(tmp.path()).has_value());
}

// --- processes ---

TEST(WindowsProcess, TheChildReceivesExactlyTheArgumentVectorAndItsExitCodeComesBack) {
  TempDir tmp;
  const fs::path record = tmp.path() / "arguments.txt";
  // The child inherits this process's environment, which is how the recorder learns where to
  // write.
  EnvOverride to(L"LUMORA_RECORD_TO", record.native());
  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
  };
  // Windows hands a process one command line, not a vector, so the arguments must be quoted such
  // that the child splits them back exactly. Backslashes before a quote are the hard part: if
  // "trailing two\\" were quoted without doubling its two backslashes, the child would read them
  // as one. Empty strings must survive as arguments, and %PATH% and ^&|<> would change if a
  // command shell took part.
  const std::vector<Case> cases = {
      {{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"}, 0},
      {{}, 1},
      {{"two words", "", "tab\there", "line\nfeed"}, 42},
      {{"say \"hi\"", "\"", "\\\"", "back\\slash", "trailing\\", "trailing two\\\\", "\\\\server\\share\\"}, 7},
      {{"a\\\\\"b", "C:\\Program Files (x86)\\Lumora\\", "%PATH%", "^&|<>", "caf\xc3\xa9 \xe2\x82\xac"}, 255},
  };
  for (const Case& c : cases) {
    EnvOverride code(L"LUMORA_EXIT_CODE", std::to_wstring(c.exit_code));
    auto exit_code = run_process(sibling(LUMORA_ARGUMENT_RECORDER), c.arguments);
    ASSERT_TRUE(exit_code.has_value()) << exit_code.error().describe();
    EXPECT_EQ(*exit_code, c.exit_code);
    EXPECT_EQ(recorded_arguments(record), c.arguments);
  }
  EnvOverride code(L"LUMORA_EXIT_CODE", L"3221225477");  // 0xC0000005, as a crash ends
  // The cast compares the status as unsigned; held in a signed 32-bit integer, 0xC0000005 reads as
  // -1073741819.
  EXPECT_EQ(static_cast<DWORD>(run_process(sibling(LUMORA_ARGUMENT_RECORDER), {}).value()), 0xC0000005u);
}

TEST(WindowsProcess, AProgramThatCannotStartIsAnError) {
  TempDir tmp;
  auto missing = run_process(tmp.path() / "missing.exe", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ENOENT);
  std::ofstream(tmp.path() / "text.exe") << "not a program";
  // The file exists, so this failure comes from its content and not from a missing path; the exact
  // code is left open.
  EXPECT_FALSE(run_process(tmp.path() / "text.exe", {}).has_value());
}

TEST(WindowsProcess, ExecutableFolderHoldsThisTest) {
  auto folder = executable_folder();
  ASSERT_TRUE(folder.has_value());
  // The name is fixed here, so renaming the test executable breaks this check.
  EXPECT_TRUE(fs::exists(*folder / "platform_windows_test.exe"));
}

TEST(WindowsFailFast, WritesTheDiagnosticAndEndsWithTheFastFailStatus) {
  TempDir tmp;
  const fs::path err = tmp.path() / "stderr.txt";
  // Carries the diagnostic to the child, whose standard error must then hold the same text.
  EnvOverride fail(L"LUMORA_FAIL_FAST", L"failed to build Lumora: LOCALAPPDATA is not available");
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  windows::Handle file(::CreateFileW(err.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(file.valid());
  std::wstring line = L"\"" + sibling(LUMORA_ARGUMENT_RECORDER).native() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  // Only standard error is redirected to the file, so text written to another stream would not
  // satisfy the check.
  startup.hStdError = file.handle;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process));
  ::WaitForSingleObject(process.hProcess, INFINITE);
  // Differs from the expected status, so a failed query cannot pass.
  DWORD code = 0;
  ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hProcess);
  ::CloseHandle(process.hThread);
  // __fastfail ends a process with STATUS_STACK_BUFFER_OVERRUN whatever its code.
  EXPECT_EQ(code, 0xC0000409u);
  ::CloseHandle(file.handle);
  file.handle = INVALID_HANDLE_VALUE;
  // The final newline is added by fail_fast and is not part of the diagnostic.
  EXPECT_EQ(read_text(err), "failed to build Lumora: LOCALAPPDATA is not available\n");
}

// --- registry ---

// Runs Wine's (or Windows') own reg.exe.
int reg(std::vector<std::string> arguments) {
  wchar_t system[MAX_PATH];
  ::GetSystemDirectoryW(system, MAX_PATH);
  // The full path avoids a search for another reg.exe. A program that could not start gives -1, so
  // the checks for 0 fail.
  return run_process(fs::path(system) / L"reg.exe", arguments).value_or(-1);
}

TEST(WindowsRegistry, StringValuesInEachViewAndEverythingElseAbsent) {
  const std::string key = "Software\\LumoraPlatformTest";
  // Removes what an interrupted run may have left. The result is ignored because the key is
  // normally absent, and /f prevents a prompt that would wait for input.
  for (const char* view : {"/reg:32", "/reg:64"}) reg({"delete", "HKLM\\" + key, "/f", view});
  reg({"delete", "HKCU\\" + key, "/f"});
  // The same value name gets different data in the two views, so reading the wrong view shows up
  // as the wrong text. Writing under HKLM needs administrator rights on Windows.
  ASSERT_EQ(reg({"add", "HKLM\\" + key, "/v", "Name", "/t", "REG_SZ", "/d", "sixty-four \xc3\xa9", "/reg:64", "/f"}), 0);
  ASSERT_EQ(reg({"add", "HKLM\\" + key, "/v", "Name", "/t", "REG_SZ", "/d", "thirty-two", "/reg:32", "/f"}), 0);
  ASSERT_EQ(reg({"add", "HKLM\\" + key, "/v", "Path", "/t", "REG_EXPAND_SZ", "/d", "%SystemRoot%\\x", "/reg:64", "/f"}), 0);
  ASSERT_EQ(reg({"add", "HKLM\\" + key, "/v", "Number", "/t", "REG_DWORD", "/d", "5", "/reg:64", "/f"}), 0);
  ASSERT_EQ(reg({"add", "HKLM\\" + key, "/v", "Empty", "/t", "REG_SZ", "/d", "", "/reg:64", "/f"}), 0);

  auto k64 = RegistryKey::open_read_only(RegistryRoot::LocalMachine, RegistryView::Bit64, key);
  auto k32 = RegistryKey::open_read_only(RegistryRoot::LocalMachine, RegistryView::Bit32, key);
  ASSERT_TRUE(k64.has_value()) << k64.error().describe();
  ASSERT_TRUE(k32.has_value()) << k32.error().describe();
  EXPECT_EQ(k64->string_value("Name"), "sixty-four \xc3\xa9");
  EXPECT_EQ(k32->string_value("Name"), "thirty-two");
  EXPECT_EQ(k64->string_value("Path"), "%SystemRoot%\\x") << "not expanded";
  // A number is reported as absent, not converted to "5".
  EXPECT_EQ(k64->string_value("Number"), std::nullopt);
  // An empty string is a value of its own and must stay distinct from the nullopt of a missing
  // one.
  EXPECT_EQ(k64->string_value("Empty"), "");
  EXPECT_EQ(k64->string_value("Missing"), std::nullopt);
  // "Path" was written only to the 64-bit view, so finding it here would mean that the views are
  // mixed up.
  EXPECT_EQ(k32->string_value("Path"), std::nullopt);

  // The key was deleted under HKCU and created only under HKLM, so this also shows that the root
  // is respected.
  auto absent = RegistryKey::open_read_only(RegistryRoot::CurrentUser, RegistryView::Bit64, key);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().code, ENOENT);
  // A failed ASSERT above skips this cleanup; the deletions at the start of the next run make up
  // for it.
  for (const char* view : {"/reg:32", "/reg:64"}) reg({"delete", "HKLM\\" + key, "/f", view});
}

}  // namespace
}  // namespace lumora::platform
