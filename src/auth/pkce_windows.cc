// The PKCE challenge's SHA-256 through Windows' CNG.
#include <windows.h>
#include <bcrypt.h>

#include <cstdint>

#include "auth/sign_in.h"
#include "core/check.h"
#include "core/encoding.h"

namespace lumora::auth {

std::string pkce_challenge(std::string_view verifier) {
  // One algorithm handle for the process (free-threaded); a hash object per call.
  static BCRYPT_ALG_HANDLE const algorithm = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    return BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0))
               ? opened
               : BCRYPT_ALG_HANDLE{};
  }();
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::uint8_t digest[32];
  // SHA-256 cannot fail on valid input: a failure means the system library is broken. A
  // verifier is at most 128 characters, far below the 32-bit length CNG takes.
  LUMORA_CHECK(algorithm && BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0)));
  const bool ok =
      BCRYPT_SUCCESS(::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(verifier.data())),
                                      static_cast<ULONG>(verifier.size()), 0)) &&
      BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest, sizeof digest, 0));
  ::BCryptDestroyHash(hash);
  LUMORA_CHECK(ok);
  return encode_base64url(digest);
}

}  // namespace lumora::auth
