// The sealed-payload format through Windows' own AES-256-GCM (CNG): the same bytes as the
// OpenSSL build, so one cache folder opens on both systems.
//
// Every payload is sealed and opened in one CNG call. CNG chains GCM calls for payloads
// sealed piece by piece, but Wine (8.0) ignores BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG and tags
// each call on its own, so the streaming PayloadSealer is not built here and
// payload_writer_windows.cc seals a payload whole before writing it.

#include <windows.h>
#include <bcrypt.h>

#include <climits>

#include "cache/crypto.h"
#include "cache/sealed_format.h"

namespace lumora::cache {
namespace {

// One CNG call takes a 32-bit length: the largest payload sealed here. Far beyond what a
// page stores in the cache.
constexpr std::size_t kMaxCallInput = ULONG_MAX;

CryptoError error(CryptoErrorKind kind) { return CryptoError{kind, {}}; }

// AES in GCM mode, opened once for the process; algorithm handles are free-threaded.
BCRYPT_ALG_HANDLE aes_gcm() {
  static BCRYPT_ALG_HANDLE algorithm = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&opened, BCRYPT_AES_ALGORITHM, nullptr, 0))) return opened;
    if (!BCRYPT_SUCCESS(::BCryptSetProperty(opened, BCRYPT_CHAINING_MODE,
                                            reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                                            sizeof(BCRYPT_CHAIN_MODE_GCM), 0))) {
      ::BCryptCloseAlgorithmProvider(opened, 0);
      return BCRYPT_ALG_HANDLE{};
    }
    return opened;
  }();
  return algorithm;
}

bool same_key(const MasterKey& a, const MasterKey& b) {
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// A key object with `key` already expanded, one per thread (a CNG key is not for
// concurrent calls): setting it up costs more than sealing a small payload. The key object
// and the copy of the key are destroyed and wiped when the thread ends.
BCRYPT_KEY_HANDLE keyed(const MasterKey& key) {
  struct Slot {
    BCRYPT_KEY_HANDLE handle = nullptr;
    MasterKey key{};
    ~Slot() {
      if (handle) ::BCryptDestroyKey(handle);
      ::SecureZeroMemory(key.data(), key.size());
    }
  };
  thread_local Slot slot;
  if (slot.handle && same_key(slot.key, key)) return slot.handle;
  if (slot.handle) ::BCryptDestroyKey(slot.handle);
  slot.handle = nullptr;
  BCRYPT_ALG_HANDLE algorithm = aes_gcm();
  if (!algorithm ||
      !BCRYPT_SUCCESS(::BCryptGenerateSymmetricKey(algorithm, &slot.handle, nullptr, 0,
                                                   const_cast<PUCHAR>(key.data()), key.size(), 0))) {
    slot.handle = nullptr;
    return nullptr;
  }
  slot.key = key;
  return slot.handle;
}

BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO mode_info(const std::uint8_t* nonce, std::span<const std::uint8_t> aad,
                                                std::uint8_t* tag) {
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = const_cast<PUCHAR>(nonce);
  info.cbNonce = kSealedNonceSize;
  info.pbAuthData = aad.empty() ? nullptr : const_cast<PUCHAR>(aad.data());
  info.cbAuthData = static_cast<ULONG>(aad.size());
  info.pbTag = tag;
  info.cbTag = kSealedTagSize;
  return info;
}

}  // namespace

std::expected<Bytes, CryptoError> seal_payload(const MasterKey& key,
                                               std::span<const std::uint8_t> associated_data,
                                               std::span<const std::uint8_t> plaintext) {
  auto out = start_sealed_payload(plaintext.size(), associated_data.size(), kMaxCallInput);
  if (!out) return out;
  const std::uint8_t* nonce = out->data() + 1;
  BCRYPT_KEY_HANDLE handle = keyed(key);
  if (!handle) return std::unexpected(error(CryptoErrorKind::Encryption));
  std::uint8_t* body = out->data() + kSealedHeaderSize;
  auto info = mode_info(nonce, associated_data, body + plaintext.size());
  ULONG written = 0;
  NTSTATUS status = ::BCryptEncrypt(handle, plaintext.empty() ? nullptr : const_cast<PUCHAR>(plaintext.data()),
                                    static_cast<ULONG>(plaintext.size()), &info, nullptr, 0,
                                    plaintext.empty() ? nullptr : body, static_cast<ULONG>(plaintext.size()),
                                    &written, 0);
  if (!BCRYPT_SUCCESS(status) || written != plaintext.size())
    return std::unexpected(error(CryptoErrorKind::Encryption));
  return out;
}

std::expected<Bytes, CryptoError> open_payload(const MasterKey& key,
                                               std::span<const std::uint8_t> associated_data,
                                               std::span<const std::uint8_t> payload) {
  auto parts = split_sealed_payload(payload, associated_data.size(), kMaxCallInput, kMaxCallInput);
  if (!parts) return std::unexpected(parts.error());
  const std::uint8_t* body = parts->ciphertext.data();
  std::size_t size = parts->ciphertext.size();
  BCRYPT_KEY_HANDLE handle = keyed(key);
  if (!handle) return std::unexpected(error(CryptoErrorKind::Decryption));
  Bytes plain(size);
  auto info = mode_info(parts->nonce.data(), associated_data, const_cast<std::uint8_t*>(parts->tag.data()));
  ULONG written = 0;
  // CNG checks the tag before it returns and answers STATUS_AUTH_TAG_MISMATCH otherwise.
  NTSTATUS status = ::BCryptDecrypt(handle, size ? const_cast<PUCHAR>(body) : nullptr, static_cast<ULONG>(size),
                                    &info, nullptr, 0, size ? plain.data() : nullptr, static_cast<ULONG>(size),
                                    &written, 0);
  if (!BCRYPT_SUCCESS(status) || written != size) {
    ::SecureZeroMemory(plain.data(), plain.size());
    return std::unexpected(error(CryptoErrorKind::Decryption));
  }
  return plain;
}

}  // namespace lumora::cache
