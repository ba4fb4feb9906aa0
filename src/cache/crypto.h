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

// The same sealed bytes handed to `sink` piece by piece, in order, without holding them all
// in memory: large payloads go to their file while still warm in the cache. A sink that
// returns false stops the seal, which then fails with kind Io (the sink knows why).
using SealSink = std::function<bool(std::span<const std::uint8_t>)>;
std::expected<void, CryptoError> seal_payload_to(const MasterKey& key,
                                                 std::span<const std::uint8_t> associated_data,
                                                 std::span<const std::uint8_t> plaintext,
                                                 const SealSink& sink);

// Opens a version-1 payload; releases no plaintext unless the tag authenticates.
std::expected<Bytes, CryptoError> open_payload(const MasterKey& key,
                                               std::span<const std::uint8_t> associated_data,
                                               std::span<const std::uint8_t> payload);

}  // namespace lumora::cache
