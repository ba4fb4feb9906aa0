// Starting the installer on Windows: its private folder under the temporary folder, the
// quiet flag it receives, and that nothing is left behind when it cannot be started. The
// installer is a real Windows program (argument_recorder, which writes down its arguments).
#include "updater/installer.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/scratch_folder.h"
#include "platform/platform.h"
#include "platform/testing/argument_record.h"

namespace lumora::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<std::wstring> environment(const wchar_t* name) {
  wchar_t value[32768];
  const DWORD length = ::GetEnvironmentVariableW(name, value, 32768);
  if (length == 0 || length >= 32768) return std::nullopt;
  return std::wstring(value, length);
}

// Sets an environment variable of this process (which the installer inherits) for the
// length of one test.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const std::wstring& value) : name_(name), old_(environment(name)) {
    ::SetEnvironmentVariableW(name, value.c_str());
  }
  ~ScopedVariable() { ::SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

// The temporary folder the installer goes under, for the length of one test. GetTempPathW
// reads TMP before TEMP, so both name it.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(const fs::path& folder)
      : tmp_(L"TMP", folder.native() + L"\\"), temp_(L"TEMP", folder.native() + L"\\") {}

 private:
  ScopedVariable tmp_, temp_;
};

std::vector<fs::path> entries(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path());
  return found;
}

std::vector<std::uint8_t> bytes_of_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

bool under_wine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// The SID of this process's user, as text.
std::string current_user() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<DWORD> storage(size / sizeof(DWORD) + 1);
  EXPECT_TRUE(::GetTokenInformation(token, TokenUser, storage.data(), size, &size));
  ::CloseHandle(token);
  LPSTR text = nullptr;
  ::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(storage.data())->User.Sid, &text);
  std::string sid = text ? text : "";
  ::LocalFree(text);
  return sid;
}

// Who may do what with a file or folder, as its access list says: one "allow <sid>
// <mask>" or "deny ..." per entry, and whether the list is protected from inheritance.
struct AccessList {
  bool is_protected = false;
  std::vector<std::string> entries;
  std::string owner;
};

AccessList access_list(const fs::path& path) {
  AccessList list;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  const DWORD status = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                               DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, &owner,
                                               nullptr, &dacl, nullptr, &descriptor);
  EXPECT_EQ(status, static_cast<DWORD>(ERROR_SUCCESS)) << path.string();
  if (status != ERROR_SUCCESS) return list;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  list.is_protected = (control & SE_DACL_PROTECTED) != 0;
  LPSTR text = nullptr;
  if (owner && ::ConvertSidToStringSidA(owner, &text)) list.owner = text;
  ::LocalFree(text);
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    const bool allow = header->AceType == ACCESS_ALLOWED_ACE_TYPE;
    const auto* entry = static_cast<ACCESS_ALLOWED_ACE*>(ace);  // same layout for deny
    text = nullptr;
    ::ConvertSidToStringSidA(const_cast<DWORD*>(&entry->SidStart), &text);
    list.entries.push_back(std::string(allow ? "allow " : "other ") + (text ? text : "?") + " " +
                           std::to_string(entry->Mask & FILE_ALL_ACCESS));
    ::LocalFree(text);
  }
  ::LocalFree(descriptor);
  return list;
}

// The installer runs on after start_installer returns: its folder goes once it has ended.
void remove_when_free(const fs::path& folder) {
  std::error_code error;
  for (int i = 0; i < 600; ++i) {
    fs::remove_all(folder, error);
    if (!error) return;
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << "could not remove " << folder.string() << ": " << error.message();
}

TEST(WindowsInstaller, StartsFromAPrivateFolderWithTheQuietFlag) {
  test_support::ScratchFolder scratch("lumora-installer-test");
  const fs::path base = scratch.path() / "temp";
  fs::create_directory(base);
  const fs::path record = scratch.path() / "arguments.txt";
  ScopedVariable record_to(L"LUMORA_RECORD_TO", record.native());
  TemporaryFolder temporary(base);

  const auto started = start_installer(bytes_of_file(platform::executable_folder().value() / LUMORA_RECORDER));
  ASSERT_TRUE(started.has_value());
  const fs::path folder = started->parent_path();
  EXPECT_EQ(started->filename(), kInstallerName);
  EXPECT_TRUE(fs::equivalent(folder.parent_path(), base)) << folder.string();
  EXPECT_EQ(folder.filename().string().rfind("lumora-update-", 0), 0u) << folder.string();

  // The folder and the installer grant their user alone, whatever the temporary folder
  // grants to others.
  const std::string user = current_user();
  const std::string everything = std::to_string(FILE_ALL_ACCESS);
  std::vector<std::string> granted = {"allow " + user + " " + everything};
  if (under_wine()) {
    // Wine keeps no access list on files: it turns the one given into Unix permissions
    // (0750 under a umask of 022, nothing for others) and reports a list made up from
    // those bits, unprotected, with SYSTEM beside the owner. Everyone (S-1-1-0) shows
    // there whenever others may read (a file made without the list has it), so its
    // absence still tells that the list was applied.
    granted.insert(granted.begin(), "allow S-1-5-18 " + everything);
  }
  for (const fs::path& path : {folder, *started}) {
    const AccessList list = access_list(path);
    EXPECT_EQ(list.entries, granted) << path.string();
    EXPECT_EQ(list.owner, user) << path.string();
    if (!under_wine()) {
      EXPECT_TRUE(list.is_protected) << path.string();
    }
  }

  for (int i = 0; i < 600 && !fs::exists(record); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(platform::test_support::recorded_arguments(record), std::vector<std::string>{kQuietFlag});
  remove_when_free(folder);
}

// A package Windows cannot run is not started: its folder goes with it, so no copy of it
// stays behind in the temporary folder.
TEST(WindowsInstaller, NothingIsLeftWhenTheInstallerCannotBeStarted) {
  for (std::string_view package :
       {std::string_view("not a program at all\n"), std::string_view("MZ"), std::string_view("")}) {
    test_support::ScratchFolder scratch("lumora-installer-test");
    TemporaryFolder temporary(scratch.path());
    const auto started = start_installer(bytes_of(package));
    ASSERT_FALSE(started.has_value()) << package;
    EXPECT_EQ(started.error(), InstallerError::StartFailed) << package;
    const auto left = entries(scratch.path());
    EXPECT_TRUE(left.empty()) << package << " left " << left.front().string();
  }
}

// A temporary folder that is not there is not made: nothing is written anywhere else.
TEST(WindowsInstaller, NoFolderWhenTheTemporaryFolderIsMissing) {
  test_support::ScratchFolder scratch("lumora-installer-test");
  TemporaryFolder temporary(scratch.path() / "missing");
  const auto started = start_installer(bytes_of("MZ"));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), InstallerError::NoFolder);
  EXPECT_TRUE(entries(scratch.path()).empty());
}

}  // namespace
}  // namespace lumora::updater
