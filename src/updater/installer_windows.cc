// The installer start on Windows: a private folder under the user's temporary folder,
// the installer written into it, then started with CreateProcessW in quiet mode.
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/ids.h"
#include "updater/installer.h"

namespace lumora::updater {

bool installed_from_package() { return true; }
namespace {

std::wstring widen(std::string_view ascii) { return std::wstring(ascii.begin(), ascii.end()); }

std::filesystem::path temporary_base() {
  // GetTempPathW reads TMP, then TEMP, then the profile; the answer ends in a backslash.
  wchar_t buffer[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, buffer);
  if (length == 0 || length > MAX_PATH) return {};
  return std::filesystem::path(std::wstring(buffer, length));
}

// The access list of the installer's folder: the current user alone, inherited by the
// installer file, and protected so that nothing the temporary folder grants to others
// (administrators, SYSTEM, other users on a shared temporary folder) reaches it.
class PrivateSecurity {
 public:
  bool build() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    const bool have_user = size != 0 && ::GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    ::CloseHandle(token);
    if (!have_user) return false;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid));
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    return ::InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) &&
           ::AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS,
                                   sid) &&
           ::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
           // The user owns it too, also when an administrator's processes would make
           // the Administrators group the owner of what they create.
           ::SetSecurityDescriptorOwner(&descriptor_, sid, FALSE) &&
           ::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) &&
           ::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  }
  SECURITY_ATTRIBUTES* attributes() {
    attributes_ = {sizeof attributes_, &descriptor_, FALSE};
    return &attributes_;
  }

 private:
  // DWORD-aligned storage for the variable-length TOKEN_USER and ACL.
  struct Bytes {
    std::vector<DWORD> words;
    void resize(std::size_t bytes) { words.assign((bytes + sizeof(DWORD) - 1) / sizeof(DWORD), 0); }
    std::size_t size() const { return words.size() * sizeof(DWORD); }
    void* data() { return words.data(); }
  };
  Bytes user_;
  Bytes acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

bool write_all(HANDLE file, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
    bytes = bytes.subspan(written);
  }
  return true;
}

// Removes the installer and its folder after a failed start.
void remove_folder(const std::filesystem::path& folder) {
  ::DeleteFileW((folder / kInstallerName).c_str());
  ::RemoveDirectoryW(folder.c_str());
}

}  // namespace

std::expected<std::filesystem::path, InstallerError> start_installer(std::span<const std::uint8_t> package) {
  const std::filesystem::path base = temporary_base();
  auto suffix = random_hex(16);
  PrivateSecurity security;
  if (base.empty() || !suffix || !security.build()) return std::unexpected(InstallerError::NoFolder);
  // An unguessable name, and CreateDirectoryW fails on anything already there, so no
  // other program can have prepared the folder or a file in it.
  const std::filesystem::path folder = base / widen("lumora-update-" + *suffix);
  if (!::CreateDirectoryW(folder.c_str(), security.attributes())) return std::unexpected(InstallerError::NoFolder);
  const std::filesystem::path installer = folder / kInstallerName;

  // No sharing while it is written. The same access list as the folder's, given rather
  // than inherited, so that it holds also where inheritance is not applied (Wine).
  HANDLE file = ::CreateFileW(installer.c_str(), GENERIC_WRITE, 0, security.attributes(), CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    remove_folder(folder);
    return std::unexpected(InstallerError::WriteFailed);
  }
  bool written = write_all(file, package) && ::FlushFileBuffers(file);
  written = ::CloseHandle(file) && written;
  if (!written) {
    remove_folder(folder);
    return std::unexpected(InstallerError::WriteFailed);
  }

  // The program is named explicitly (no search path); the command line repeats it, quoted
  // as a path can hold blanks but no quote, then the quiet flag. No handle is inherited
  // and no console is shared, so the installer outlives Lumora and nothing of Lumora's
  // stays open in it.
  std::wstring line = L"\"" + installer.native() + L"\" " + widen(kQuietFlag);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(installer.c_str(), line.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &process)) {
    remove_folder(folder);
    return std::unexpected(InstallerError::StartFailed);
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return installer;
}

}  // namespace lumora::updater
