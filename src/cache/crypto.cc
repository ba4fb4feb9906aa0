/*
 * Seals and opens payloads with AES-256-GCM through OpenSSL's EVP interface. One-shot calls borrow
 * a per-thread context whose key is already set, while the piecewise sealer owns a context for its
 * whole life. Both follow GCM's fixed order: key and nonce, then associated data, then text, then
 * the tag. Long inputs are cut into slices on the way, and failed EVP calls are reported only as
 * an encryption or decryption error.
 */
#include "cache/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <system_error>

#include "cache/sealed_format.h"
#include "core/ids.h"

namespace lumora::cache {
namespace {

// Far beyond anything the cache stores; keeps every length well inside GCM's limits.
constexpr std::uint64_t kMaxInput = std::uint64_t{1} << 36;
// GCM can encrypt at most 2^39 - 256 bits under one nonce.
constexpr std::uint64_t kGcmMaxCiphertext = (std::uint64_t{1} << 36) - 32;
// EVP takes int lengths: longer inputs go through in slices.
constexpr std::size_t kSlice = std::size_t{1} << 30;

CryptoError error(CryptoErrorKind kind) { return CryptoError{kind, {}}; }

// One fetch for the process instead of an implicit fetch per operation.
const EVP_CIPHER* aes_256_gcm() {
  // The result of the first fetch is kept for the life of the process, a null one included, so
  // users of the pointer test it.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

// A cipher context with `key` already expanded, one per thread and direction: setting up
// the key schedule costs more than sealing a small payload. Each use sets a fresh nonce.
// The context (and the key in it) is wiped when the thread ends.
EVP_CIPHER_CTX* keyed_context(const MasterKey& key, bool encrypt) {
  struct Slot {
    EVP_CIPHER_CTX* ctx = nullptr;
    MasterKey key{};
    // True only while `ctx` holds the expanded schedule of `key`; the copy alone does not prove
    // that.
    bool keyed = false;
    ~Slot() {
      EVP_CIPHER_CTX_free(ctx);
      OPENSSL_cleanse(key.data(), key.size());
    }
  };
  // Index 1 encrypts and index 0 decrypts, so alternating between sealing and opening does not
  // force a new key setup each time.
  thread_local Slot slots[2];
  Slot& slot = slots[encrypt ? 1 : 0];
  if (!slot.ctx && !(slot.ctx = EVP_CIPHER_CTX_new())) return nullptr;
  if (slot.keyed && CRYPTO_memcmp(slot.key.data(), key.data(), key.size()) == 0) return slot.ctx;
  // Cleared before the context is touched: if the init below fails, a later call with the old key
  // must not match the slot and reuse a half-changed context.
  slot.keyed = false;
  const EVP_CIPHER* cipher = aes_256_gcm();
  // Sets cipher and key only. The nonce stays null here and is supplied per payload by start().
  int ok = encrypt ? EVP_EncryptInit_ex2(slot.ctx, cipher, key.data(), nullptr, nullptr)
                   : EVP_DecryptInit_ex2(slot.ctx, cipher, key.data(), nullptr, nullptr);
  if (!cipher || ok != 1) return nullptr;
  slot.key = key;
  slot.keyed = true;
  return slot.ctx;
}

// Null cipher and key keep what the context already has, so only the nonce changes and the counter
// starts over. A null `ctx`, which is how keyed_context reports failure, gives false.
bool start(EVP_CIPHER_CTX* ctx, const std::uint8_t* nonce, bool encrypt) {
  return ctx && (encrypt ? EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr)
                         : EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr)) == 1;
}

bool feed_aad(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> aad, bool encrypt) {
  for (std::size_t at = 0; at < aad.size(); at += kSlice) {
    int len = 0;
    int n = static_cast<int>(std::min(kSlice, aad.size() - at));
    // A null output pointer tells EVP that these bytes are associated data: authenticated, but
    // producing no output. They must all go in before the first byte of text.
    int ok = encrypt ? EVP_EncryptUpdate(ctx, nullptr, &len, aad.data() + at, n)
                     : EVP_DecryptUpdate(ctx, nullptr, &len, aad.data() + at, n);
    if (ok != 1) return false;
  }
  return true;
}

bool transform(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::size_t size, std::uint8_t* out,
               bool encrypt) {
  for (std::size_t at = 0; at < size; at += kSlice) {
    int len = 0;
    int n = static_cast<int>(std::min(kSlice, size - at));
    int ok = encrypt ? EVP_EncryptUpdate(ctx, out + at, &len, in + at, n)
                     : EVP_DecryptUpdate(ctx, out + at, &len, in + at, n);
    // GCM works as a stream, so each update gives back exactly as many bytes as it took. That is
    // what lets `out + at` follow `in + at`: 2.5 GiB goes through as 2^30, 2^30 and 2^29 bytes.
    if (ok != 1 || len != n) return false;
  }
  return true;
}

}  // namespace

std::expected<PayloadSealer, CryptoError> PayloadSealer::start(const MasterKey& key,
                                                               std::span<const std::uint8_t> associated_data,
                                                               std::uint64_t plaintext_size) {
  if (plaintext_size > kMaxInput || associated_data.size() > kMaxInput)
    return std::unexpected(error(CryptoErrorKind::Encryption));
  PayloadSealer sealer;
  if (auto header = start_sealed_header(sealer.header_); !header) return std::unexpected(header.error());
  // The sealer needs a context of its own. With the thread's shared one, a seal_payload call
  // between two pieces would replace the nonce in the middle of this payload.
  sealer.ctx_ = EVP_CIPHER_CTX_new();
  if (!sealer.ctx_ || !aes_256_gcm() ||
      EVP_EncryptInit_ex2(sealer.ctx_, aes_256_gcm(), key.data(), sealer.header_.data() + 1, nullptr) != 1 ||
      !feed_aad(sealer.ctx_, associated_data, true))
    return std::unexpected(error(CryptoErrorKind::Encryption));
  return sealer;
}

PayloadSealer::PayloadSealer(PayloadSealer&& other) noexcept : ctx_(other.ctx_), header_(other.header_) {
  // Ownership moves with the pointer; without this both destructors would free the same context.
  other.ctx_ = nullptr;
}

PayloadSealer::~PayloadSealer() { EVP_CIPHER_CTX_free(ctx_); }

bool PayloadSealer::seal(std::span<const std::uint8_t> piece, std::uint8_t* out) {
  return ctx_ && transform(ctx_, piece.data(), piece.size(), out, true);
}

std::expected<std::array<std::uint8_t, 16>, CryptoError> PayloadSealer::finish() {
  std::array<std::uint8_t, 16> tag{};
  std::uint8_t none[16];
  int len = 0;
  // The final step must succeed before the tag can be read. It writes no bytes in GCM, so `none`
  // is just a valid place to point at.
  if (!ctx_ || EVP_EncryptFinal_ex(ctx_, none, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, kSealedTagSize, tag.data()) != 1)
    return std::unexpected(error(CryptoErrorKind::Encryption));
  EVP_CIPHER_CTX_free(ctx_);
  // Marks the sealer as spent: later calls to seal() or finish() see the null and fail, and the
  // destructor frees nothing.
  ctx_ = nullptr;
  return tag;
}

std::expected<Bytes, CryptoError> seal_payload(const MasterKey& key,
                                               std::span<const std::uint8_t> associated_data,
                                               std::span<const std::uint8_t> plaintext) {
  // The buffer must already have its full size, as the steps below write in place. For 100 bytes
  // of plaintext the nonce is at 1 to 12, the ciphertext at 13 to 112 and the tag at 113 to 128,
  // 129 bytes in all.
  auto out = start_sealed_payload(plaintext.size(), associated_data.size(), kMaxInput);
  if (!out) return out;
  const std::uint8_t* nonce = out->data() + 1;
  EVP_CIPHER_CTX* ctx = keyed_context(key, true);
  std::uint8_t* body = out->data() + kSealedHeaderSize;
  int len = 0;
  if (!start(ctx, nonce, true) || !feed_aad(ctx, associated_data, true) ||
      !transform(ctx, plaintext.data(), plaintext.size(), body, true) ||
      EVP_EncryptFinal_ex(ctx, body + plaintext.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kSealedTagSize, body + plaintext.size()) != 1)
    return std::unexpected(error(CryptoErrorKind::Encryption));
  return out;
}

std::expected<Bytes, CryptoError> open_payload(const MasterKey& key,
                                               std::span<const std::uint8_t> associated_data,
                                               std::span<const std::uint8_t> payload) {
  // Malformed payloads leave here with the split's own error, before any key is used. The
  // ciphertext bound is the GCM limit in bytes: (2^39 - 256) / 8 = 2^36 - 32.
  auto parts = split_sealed_payload(payload, associated_data.size(), kGcmMaxCiphertext, kMaxInput);
  if (!parts) return std::unexpected(parts.error());
  const std::uint8_t* body = parts->ciphertext.data();
  std::size_t size = parts->ciphertext.size();
  Bytes plain(size);
  EVP_CIPHER_CTX* ctx = keyed_context(key, false);
  int len = 0;
  // The library compares the tag in constant time (CRYPTO_memcmp) at the final step.
  bool ok = start(ctx, parts->nonce.data(), false) && feed_aad(ctx, associated_data, false) &&
            transform(ctx, body, size, plain.data(), false) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kSealedTagSize, const_cast<std::uint8_t*>(parts->tag.data())) == 1 &&
            EVP_DecryptFinal_ex(ctx, plain.data() + size, &len) == 1;
  if (!ok) {
    // Decryption fills `plain` before the tag has been checked, so on failure it may hold
    // unauthenticated plaintext, which is wiped before the memory is released.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected(error(CryptoErrorKind::Decryption));
  }
  return plain;
}


}  // namespace lumora::cache
