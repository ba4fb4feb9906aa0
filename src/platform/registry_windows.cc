// Read-only registry keys in an explicit view: a 64-bit process would otherwise never
// see what 32-bit installers wrote under HKLM\Software\Wow6432Node.

#include <windows.h>

#include "platform/platform.h"
#include "platform/windows_support.h"

namespace lumora::platform {

std::expected<RegistryKey, OsError> RegistryKey::open_read_only(RegistryRoot root, RegistryView view,
                                                                std::string_view path) {
  HKEY base = root == RegistryRoot::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
  REGSAM access = KEY_READ | (view == RegistryView::Bit64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY);
  HKEY key = nullptr;
  LSTATUS status = ::RegOpenKeyExW(base, windows::widen(path).c_str(), 0, access, &key);
  if (status != ERROR_SUCCESS)
    return std::unexpected(windows::system_error(static_cast<DWORD>(status), "open registry key " + std::string(path)));
  return RegistryKey(key);
}

RegistryKey::RegistryKey(RegistryKey&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }

RegistryKey::~RegistryKey() {
  if (handle_) ::RegCloseKey(static_cast<HKEY>(handle_));
}

std::optional<std::string> RegistryKey::string_value(std::string_view name) const {
  const std::wstring wide_name = windows::widen(name);
  HKEY key = static_cast<HKEY>(handle_);
  // The value may change between asking its size and reading it: ask again then.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD type = 0, size = 0;
    if (::RegQueryValueExW(key, wide_name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    LSTATUS status =
        ::RegQueryValueExW(key, wide_name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &got);
    if (status == ERROR_MORE_DATA) continue;
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
    // Stored strings may or may not end in a terminator; the text ends at the first.
    text.resize(got / sizeof(wchar_t));
    if (auto end = text.find(L'\0'); end != std::wstring::npos) text.resize(end);
    return windows::narrow(text);
  }
  return std::nullopt;
}

}  // namespace lumora::platform
