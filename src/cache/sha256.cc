// SHA-256 of names through OpenSSL (Linux); sha256_windows.cc has the CNG one.

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>

#include "cache/text.h"
#include "core/check.h"
#include "core/encoding.h"

namespace lumora::cache {

std::string sha256_hex(std::string_view bytes) {
  // One fetched algorithm for the process and one context per thread: fetching or
  // allocating per call costs more than hashing a key.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::uint8_t digest[32];
  unsigned int size = 0;
  // SHA-256 cannot fail on valid input: a failure means the library itself is broken.
  LUMORA_CHECK(sha256 && context && EVP_DigestInit_ex2(context.get(), sha256, nullptr) == 1 &&
               EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) == 1 &&
               EVP_DigestFinal_ex(context.get(), digest, &size) == 1 && size == sizeof digest);
  return to_hex(digest);
}

}  // namespace lumora::cache
