#pragma once
// The cache's one secret and the two byte formats that depend on it: the protected key
// file "master.key" and the sealed payload file. Knows nothing of namespaces, keys or the
// database; the store hands it a key, bytes and the associated data that binds a payload
// to its entry.
//
// Sealed payload, format version 1 (n = plaintext length, file length n + 29):
//   offset 0      1 byte   version 0x01
//   offset 1     12 bytes  nonce, fresh per seal
//   offset 13     n bytes  AES-256-GCM ciphertext
//   offset 13+n  16 bytes  GCM tag

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "platform/platform.h"

struct evp_cipher_ctx_st;  // OpenSSL's EVP_CIPHER_CTX

namespace lumora::cache {

enum class CryptoErrorKind {
  Encryption,        // "encryption failed"
  Decryption,        // "decryption failed"
  InvalidPayload,    // "invalid encrypted payload"
  InvalidMasterKey,  // "invalid master key"
  Random,            // "random number generation failed"
  DataProtection,    // "data protection failed: <what is missing>"
  Io,                // "storage operation failed: <system text>"
};

struct CryptoError {
  CryptoErrorKind kind;
  // DataProtection: what the user is missing (no keyring, locked keyring, ...);
  // Io: the system error's own text. Empty for the other kinds.
  std::string detail;
  // DataProtection: what a person could do something about, when the platform knows.
  platform::ProtectionProblem problem = platform::ProtectionProblem::Unspecified;

  std::string describe() const;
  friend bool operator==(const CryptoError&, const CryptoError&) = default;
};

inline constexpr std::size_t kMasterKeySize = 32;
inline constexpr std::size_t kPayloadOverhead = 29;  // version + nonce + tag
using MasterKey = std::array<std::uint8_t, kMasterKeySize>;

// Binds a secret to the current user: protect gives an opaque blob that only unprotect,
// run by the same user, turns back into the secret. Either may fail; a failure is never
// answered by storing the secret in the clear.
struct KeyProtector {
  std::function<std::expected<Bytes, platform::OsError>(std::span<const std::uint8_t>)> protect;
  std::function<std::expected<Bytes, platform::OsError>(std::span<const std::uint8_t>)> unprotect;
};

// The platform's per-user protection (the Secret Service keyring on Linux).
KeyProtector user_key_protector();

// Reads "master.key" in `cache_folder`, or creates it when it does not exist. Creation
// writes "master.<16 hex>.tmp" and moves it into place without ever replacing an
// existing key file: when another process got there first, its key is adopted, so
// processes starting together always share one key.
// REQUIRES: cache_folder exists.
std::expected<MasterKey, CryptoError> load_or_create_master_key(
    const std::filesystem::path& cache_folder, const KeyProtector& protector);

// Seals `plaintext` under `key`, authenticating `associated_data` (not stored).
std::expected<Bytes, CryptoError> seal_payload(const MasterKey& key,
                                               std::span<const std::uint8_t> associated_data,
                                               std::span<const std::uint8_t> plaintext);

// Seals one payload piece by piece, for payloads that go to their file while still warm
// in the processor's cache: header(), then seal() over consecutive pieces of the
// plaintext, then finish() for the tag. The bytes, in that order, are exactly what
// seal_payload returns. One payload per sealer; not for concurrent use.
class PayloadSealer {
 public:
  static std::expected<PayloadSealer, CryptoError> start(const MasterKey& key,
                                                         std::span<const std::uint8_t> associated_data,
                                                         std::uint64_t plaintext_size);
  PayloadSealer(PayloadSealer&& other) noexcept;
  PayloadSealer& operator=(PayloadSealer&&) = delete;
  ~PayloadSealer();

  // The version byte and the nonce.
  std::span<const std::uint8_t> header() const { return header_; }
  // Encrypts `piece` into `out`, which has room for piece.size() bytes.
  bool seal(std::span<const std::uint8_t> piece, std::uint8_t* out);
  // The tag; after this the sealer is spent.
  std::expected<std::array<std::uint8_t, 16>, CryptoError> finish();

 private:
  PayloadSealer() = default;
  ::evp_cipher_ctx_st* ctx_ = nullptr;
  std::array<std::uint8_t, 13> header_{};
};

// Opens a version-1 payload; releases no plaintext unless the tag authenticates.
std::expected<Bytes, CryptoError> open_payload(const MasterKey& key,
                                               std::span<const std::uint8_t> associated_data,
                                               std::span<const std::uint8_t> payload);

}  // namespace lumora::cache
