// Per-user protection of secrets with the Windows data-protection API: the blob is
// exactly what CryptProtectData returns, with no description, no extra entropy and no
// prompt, so only the same Windows user can turn it back.

#include <windows.h>
#include <dpapi.h>

#include <limits>

#include "platform/platform.h"
#include "platform/windows_support.h"

namespace lumora::platform {
namespace {


std::expected<std::vector<std::uint8_t>, OsError> apply(std::span<const std::uint8_t> input, bool protect) {
  const char* operation = protect ? "CryptProtectData" : "CryptUnprotectData";
  if (input.size() > std::numeric_limits<DWORD>::max())
    return std::unexpected(OsError{0, {}, "the data is too large for Windows data protection"});
  DATA_BLOB in{static_cast<DWORD>(input.size()), const_cast<BYTE*>(input.data())};
  DATA_BLOB out{};
  BOOL ok = protect ? ::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)
                    : ::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  if (!ok) {
    OsError error = windows::last_error(operation);
    return std::unexpected(error);
  }
  std::vector<std::uint8_t> result(out.pbData, out.pbData + out.cbData);
  // An unprotected secret must not linger in memory the system hands back.
  if (!protect && out.pbData) ::SecureZeroMemory(out.pbData, out.cbData);
  if (out.pbData) ::LocalFree(out.pbData);
  return result;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, OsError> protect_for_user(std::span<const std::uint8_t> secret) {
  return apply(secret, true);
}

std::expected<std::vector<std::uint8_t>, OsError> unprotect_for_user(std::span<const std::uint8_t> blob) {
  return apply(blob, false);
}

}  // namespace lumora::platform
