// The PKCE challenge's SHA-256 through OpenSSL.
#include <openssl/evp.h>

#include "auth/sign_in.h"
#include "core/check.h"
#include "core/encoding.h"

namespace lumora::auth {

// Hashes the verifier in one call and encodes the 32 digest bytes as base64url; a failed hash or
// another length trips the check.
std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool hashed = EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr) == 1;
  LUMORA_CHECK(hashed && length == 32);
  return encode_base64url({digest, length});
}

}  // namespace lumora::auth
