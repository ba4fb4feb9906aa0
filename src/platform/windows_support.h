#pragma once
// What the Windows port files share: UTF-8 <-> UTF-16 text, system errors as OsError,
// and a handle that closes itself. Included by *_windows.cc only.

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace lumora::platform::windows {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The error GetLastError() reports now (or `error`), with the nearest errno value and
// the system's own message.
OsError last_error(std::string operation);
OsError system_error(DWORD error, std::string operation);

struct Handle {
  HANDLE handle = INVALID_HANDLE_VALUE;
  Handle() = default;
  explicit Handle(HANDLE h) : handle(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) ::CloseHandle(handle);
  }
  bool valid() const { return handle != INVALID_HANDLE_VALUE && handle != nullptr; }
};

}  // namespace lumora::platform::windows
