// SHA-256 of names through Windows' CNG.

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "cache/text.h"
#include "core/check.h"
#include "core/encoding.h"

namespace lumora::cache {

std::string sha256_hex(std::string_view bytes) {
  // One algorithm handle for the process (free-threaded); a hash object per call.
  static BCRYPT_ALG_HANDLE const algorithm = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    return BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0))
               ? opened
               : BCRYPT_ALG_HANDLE{};
  }();
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::uint8_t digest[32];
  // SHA-256 cannot fail on valid input: a failure means the system library is broken.
  LUMORA_CHECK(algorithm && BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0)));
  bool ok = true;
  // BCryptHashData takes a 32-bit length.
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  for (std::size_t at = 0; ok && at < bytes.size(); at += kPiece) {
    std::size_t n = std::min(kPiece, bytes.size() - at);
    ok = BCRYPT_SUCCESS(::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data() + at)),
                                         static_cast<ULONG>(n), 0));
  }
  ok = ok && BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest, sizeof digest, 0));
  ::BCryptDestroyHash(hash);
  LUMORA_CHECK(ok);
  return to_hex(digest);
}

}  // namespace lumora::cache
