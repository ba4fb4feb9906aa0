#pragma once
// The sealed-payload layout (see crypto.h) apart from the cipher: what goes where, which
// sizes are refused and with which error. Each system's AES-256-GCM build (OpenSSL, CNG)
// uses it, so both write and refuse the same bytes. Internal to the cache.

#include <cstdint>
#include <expected>
#include <span>

#include "cache/crypto.h"

namespace lumora::cache {

inline constexpr std::uint8_t kSealedVersion = 0x01;
inline constexpr std::size_t kSealedNonceSize = 12;
inline constexpr std::size_t kSealedTagSize = 16;
inline constexpr std::size_t kSealedHeaderSize = 1 + kSealedNonceSize;  // version + nonce
static_assert(kSealedHeaderSize + kSealedTagSize == kPayloadOverhead);

// Writes the version byte and a fresh nonce into `header`.
std::expected<void, CryptoError> start_sealed_header(
    std::span<std::uint8_t, kSealedHeaderSize> header);

// A payload for `plaintext_size` bytes with its header written: the ciphertext goes at
// kSealedHeaderSize, the tag after it. Sizes above `max_input` (what the cipher build takes
// in one go) fail as Encryption.
std::expected<Bytes, CryptoError> start_sealed_payload(std::uint64_t plaintext_size,
                                                       std::uint64_t associated_size,
                                                       std::uint64_t max_input);

struct SealedParts {
  std::span<const std::uint8_t, kSealedNonceSize> nonce;
  std::span<const std::uint8_t> ciphertext;
  std::span<const std::uint8_t, kSealedTagSize> tag;
};

// The parts of `payload`. A payload without a whole header or of another version is
// InvalidPayload; one too short for its tag, or with a ciphertext above `max_ciphertext` or
// associated data above `max_associated`, fails as Decryption, as a wrong tag would.
std::expected<SealedParts, CryptoError> split_sealed_payload(std::span<const std::uint8_t> payload,
                                                             std::uint64_t associated_size,
                                                             std::uint64_t max_ciphertext,
                                                             std::uint64_t max_associated);

}  // namespace lumora::cache
