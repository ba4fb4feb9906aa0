#include "cache/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <system_error>

#include "core/ids.h"

namespace lumora::cache {
namespace {

constexpr std::uint8_t kVersion = 0x01;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kHeaderSize = 1 + kNonceSize;
// Far beyond anything the cache stores; keeps every length well inside GCM's limits.
constexpr std::uint64_t kMaxInput = std::uint64_t{1} << 36;
// GCM can encrypt at most 2^39 - 256 bits under one nonce.
constexpr std::uint64_t kGcmMaxCiphertext = (std::uint64_t{1} << 36) - 32;
// EVP takes int lengths: longer inputs go through in slices.
constexpr std::size_t kSlice = std::size_t{1} << 30;

CryptoError error(CryptoErrorKind kind) { return CryptoError{kind, {}}; }

// One fetch for the process instead of an implicit fetch per operation.
const EVP_CIPHER* aes_256_gcm() {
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
    bool keyed = false;
    ~Slot() {
      EVP_CIPHER_CTX_free(ctx);
      OPENSSL_cleanse(key.data(), key.size());
    }
  };
  thread_local Slot slots[2];
  Slot& slot = slots[encrypt ? 1 : 0];
  if (!slot.ctx && !(slot.ctx = EVP_CIPHER_CTX_new())) return nullptr;
  if (slot.keyed && CRYPTO_memcmp(slot.key.data(), key.data(), key.size()) == 0) return slot.ctx;
  slot.keyed = false;
  const EVP_CIPHER* cipher = aes_256_gcm();
  int ok = encrypt ? EVP_EncryptInit_ex2(slot.ctx, cipher, key.data(), nullptr, nullptr)
                   : EVP_DecryptInit_ex2(slot.ctx, cipher, key.data(), nullptr, nullptr);
  if (!cipher || ok != 1) return nullptr;
  slot.key = key;
  slot.keyed = true;
  return slot.ctx;
}

bool start(EVP_CIPHER_CTX* ctx, const std::uint8_t* nonce, bool encrypt) {
  return ctx && (encrypt ? EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr)
                         : EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr)) == 1;
}

bool feed_aad(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> aad, bool encrypt) {
  for (std::size_t at = 0; at < aad.size(); at += kSlice) {
    int len = 0;
    int n = static_cast<int>(std::min(kSlice, aad.size() - at));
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
    if (ok != 1 || len != n) return false;
  }
  return true;
}

std::expected<MasterKey, CryptoError> load_master_key(const std::filesystem::path& file,
                                                      const KeyProtector& protector) {
  std::error_code ec;
  auto size = std::filesystem::file_size(file, ec);
  // The protection facility takes 32-bit lengths; nothing that large is a protected key.
  if (!ec && size >= (std::uint64_t{1} << 32))
    return std::unexpected(CryptoError{CryptoErrorKind::DataProtection, "the key file is too large"});
  auto blob = platform::read_file(file);
  if (!blob) return std::unexpected(CryptoError{CryptoErrorKind::Io, blob.error().describe()});
  auto secret = protector.unprotect(*blob);
  if (!secret) return std::unexpected(CryptoError{CryptoErrorKind::DataProtection, secret.error().describe()});
  if (secret->empty())
    return std::unexpected(CryptoError{CryptoErrorKind::DataProtection, "the keyring returned no data"});
  if (secret->size() != kMasterKeySize) {
    OPENSSL_cleanse(secret->data(), secret->size());
    return std::unexpected(error(CryptoErrorKind::InvalidMasterKey));
  }
  MasterKey key;
  std::copy(secret->begin(), secret->end(), key.begin());
  OPENSSL_cleanse(secret->data(), secret->size());
  return key;
}

}  // namespace

std::string CryptoError::describe() const {
  switch (kind) {
    case CryptoErrorKind::Encryption: return "encryption failed";
    case CryptoErrorKind::Decryption: return "decryption failed";
    case CryptoErrorKind::InvalidPayload: return "invalid encrypted payload";
    case CryptoErrorKind::InvalidMasterKey: return "invalid master key";
    case CryptoErrorKind::Random: return "random number generation failed";
    case CryptoErrorKind::DataProtection:
      return detail.empty() ? "data protection failed" : "data protection failed: " + detail;
    case CryptoErrorKind::Io: return "storage operation failed: " + detail;
  }
  return "encryption failed";
}

KeyProtector user_key_protector() {
  return KeyProtector{
      .protect = [](std::span<const std::uint8_t> secret) { return platform::protect_for_user(secret); },
      .unprotect = [](std::span<const std::uint8_t> blob) { return platform::unprotect_for_user(blob); },
  };
}

std::expected<PayloadSealer, CryptoError> PayloadSealer::start(const MasterKey& key,
                                                               std::span<const std::uint8_t> associated_data,
                                                               std::uint64_t plaintext_size) {
  if (plaintext_size > kMaxInput || associated_data.size() > kMaxInput)
    return std::unexpected(error(CryptoErrorKind::Encryption));
  PayloadSealer sealer;
  sealer.header_[0] = kVersion;
  if (!platform::random_bytes({sealer.header_.data() + 1, kNonceSize}))
    return std::unexpected(error(CryptoErrorKind::Random));
  sealer.ctx_ = EVP_CIPHER_CTX_new();
  if (!sealer.ctx_ || !aes_256_gcm() ||
      EVP_EncryptInit_ex2(sealer.ctx_, aes_256_gcm(), key.data(), sealer.header_.data() + 1, nullptr) != 1 ||
      !feed_aad(sealer.ctx_, associated_data, true))
    return std::unexpected(error(CryptoErrorKind::Encryption));
  return sealer;
}

PayloadSealer::PayloadSealer(PayloadSealer&& other) noexcept : ctx_(other.ctx_), header_(other.header_) {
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
  if (!ctx_ || EVP_EncryptFinal_ex(ctx_, none, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, kTagSize, tag.data()) != 1)
    return std::unexpected(error(CryptoErrorKind::Encryption));
  EVP_CIPHER_CTX_free(ctx_);
  ctx_ = nullptr;
  return tag;
}

std::expected<Bytes, CryptoError> seal_payload(const MasterKey& key,
                                               std::span<const std::uint8_t> associated_data,
                                               std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() > kMaxInput || associated_data.size() > kMaxInput)
    return std::unexpected(error(CryptoErrorKind::Encryption));
  Bytes out(kHeaderSize + plaintext.size() + kTagSize);
  out[0] = kVersion;
  std::uint8_t* nonce = out.data() + 1;
  if (!platform::random_bytes({nonce, kNonceSize})) return std::unexpected(error(CryptoErrorKind::Random));
  EVP_CIPHER_CTX* ctx = keyed_context(key, true);
  std::uint8_t* body = out.data() + kHeaderSize;
  int len = 0;
  if (!start(ctx, nonce, true) || !feed_aad(ctx, associated_data, true) ||
      !transform(ctx, plaintext.data(), plaintext.size(), body, true) ||
      EVP_EncryptFinal_ex(ctx, body + plaintext.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, body + plaintext.size()) != 1)
    return std::unexpected(error(CryptoErrorKind::Encryption));
  return out;
}

std::expected<Bytes, CryptoError> open_payload(const MasterKey& key,
                                               std::span<const std::uint8_t> associated_data,
                                               std::span<const std::uint8_t> payload) {
  if (payload.size() <= kHeaderSize || payload[0] != kVersion)
    return std::unexpected(error(CryptoErrorKind::InvalidPayload));
  std::size_t rest = payload.size() - kHeaderSize;
  if (rest < kTagSize) return std::unexpected(error(CryptoErrorKind::Decryption));
  std::size_t size = rest - kTagSize;
  if (associated_data.size() > kMaxInput || size > kGcmMaxCiphertext)
    return std::unexpected(error(CryptoErrorKind::Decryption));

  const std::uint8_t* nonce = payload.data() + 1;
  const std::uint8_t* body = payload.data() + kHeaderSize;
  Bytes plain(size);
  EVP_CIPHER_CTX* ctx = keyed_context(key, false);
  int len = 0;
  // The library compares the tag in constant time (CRYPTO_memcmp) at the final step.
  bool ok = start(ctx, nonce, false) && feed_aad(ctx, associated_data, false) &&
            transform(ctx, body, size, plain.data(), false) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, const_cast<std::uint8_t*>(body + size)) == 1 &&
            EVP_DecryptFinal_ex(ctx, plain.data() + size, &len) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected(error(CryptoErrorKind::Decryption));
  }
  return plain;
}

std::expected<MasterKey, CryptoError> load_or_create_master_key(
    const std::filesystem::path& cache_folder, const KeyProtector& protector) {
  const std::filesystem::path file = cache_folder / "master.key";
  // Whatever stands there is loaded, never replaced; only a name that cannot be looked
  // at (normally: there is no file yet) leads to creating a key.
  if (platform::file_info(file)) return load_master_key(file, protector);

  MasterKey key;
  if (!platform::random_bytes(key)) return std::unexpected(error(CryptoErrorKind::Random));
  auto blob = protector.protect(key);
  if (!blob) {
    OPENSSL_cleanse(key.data(), key.size());
    return std::unexpected(CryptoError{CryptoErrorKind::DataProtection, blob.error().describe()});
  }
  if (blob->empty()) {
    OPENSSL_cleanse(key.data(), key.size());
    return std::unexpected(CryptoError{CryptoErrorKind::DataProtection, "the keyring returned no data"});
  }
  auto suffix = new_file_suffix();
  if (!suffix) return std::unexpected(error(CryptoErrorKind::Random));
  const std::filesystem::path temp = cache_folder / ("master." + *suffix + ".tmp");

  // Flushed before the rename: a key file that a power cut leaves empty would lock the
  // user out of the whole cache for good.
  if (auto written = platform::write_file(temp, *blob, /*durable=*/true); !written)
    return std::unexpected(CryptoError{CryptoErrorKind::Io, written.error().describe()});

  auto moved = platform::rename_no_replace(temp, file);
  if (moved) {
    (void)platform::sync_folder(cache_folder);
    return key;
  }
  std::error_code ec;
  std::filesystem::remove(temp, ec);
  OPENSSL_cleanse(key.data(), key.size());
  if (platform::file_info(file)) {
    // Another process created the key first: use theirs, so both share one key.
    return load_master_key(file, protector);
  }
  return std::unexpected(CryptoError{CryptoErrorKind::Io, moved.error().describe()});
}

}  // namespace lumora::cache
