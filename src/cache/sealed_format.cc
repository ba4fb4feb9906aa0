/*
 * Lays out and takes apart sealed payloads, leaving encryption and the tag check to the caller.
 * Sealing starts with a buffer whose header is already filled; opening starts with views into the
 * payload, handed out once its version and sizes pass.
 */
#include "cache/sealed_format.h"

namespace lumora::cache {

std::expected<void, CryptoError> start_sealed_header(
    std::span<std::uint8_t, kSealedHeaderSize> header) {
  header[0] = kSealedVersion;
  // Fills the 12 bytes after the version. GCM breaks if a nonce repeats under one key, so a failed
  // random source must stop the sealing.
  if (!platform::random_bytes(header.subspan<1>()))
    return std::unexpected(CryptoError{CryptoErrorKind::Random, {}});
  return {};
}

std::expected<Bytes, CryptoError> start_sealed_payload(std::uint64_t plaintext_size,
                                                       std::uint64_t associated_size,
                                                       std::uint64_t max_input) {
  if (plaintext_size > max_input || associated_size > max_input)
    return std::unexpected(CryptoError{CryptoErrorKind::Encryption, {}});
  // 100 bytes of plaintext need 13 + 100 + 16 = 129.
  Bytes out(kSealedHeaderSize + plaintext_size + kSealedTagSize);
  auto header = start_sealed_header(std::span(out).first<kSealedHeaderSize>());
  if (!header) return std::unexpected(header.error());
  return out;
}

std::expected<SealedParts, CryptoError> split_sealed_payload(std::span<const std::uint8_t> payload,
                                                             std::uint64_t associated_size,
                                                             std::uint64_t max_ciphertext,
                                                             std::uint64_t max_associated) {
  // The size is tested first, so an empty payload is never indexed. A bare 13-byte header is
  // refused here too.
  if (payload.size() <= kSealedHeaderSize || payload[0] != kSealedVersion)
    return std::unexpected(CryptoError{CryptoErrorKind::InvalidPayload, {}});
  std::size_t rest = payload.size() - kSealedHeaderSize;
  // Keeps the subtraction below from wrapping: 14 to 28 bytes fail here, while 29 gives an empty
  // ciphertext.
  if (rest < kSealedTagSize) return std::unexpected(CryptoError{CryptoErrorKind::Decryption, {}});
  std::size_t size = rest - kSealedTagSize;
  if (associated_size > max_associated || size > max_ciphertext)
    return std::unexpected(CryptoError{CryptoErrorKind::Decryption, {}});
  // These are views, not copies: `payload` must outlive them.
  return SealedParts{payload.subspan(1).first<kSealedNonceSize>(),
                     payload.subspan(kSealedHeaderSize, size), payload.last<kSealedTagSize>()};
}

}  // namespace lumora::cache
