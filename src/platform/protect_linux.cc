// Per-user protection of secrets on Linux, on the Secret Service (libsecret).
//
// A 32-byte wrapping key lives in the user's keyring as an item of the schema
// "lumora.desktop.MasterKeyWrap", attribute "key-id" = 32 hex digits, secret = the key in
// 64 hex digits. It is created on first use. A protected blob is
//
//   0x01 | key id (16 bytes) | nonce (12) | AES-256-GCM ciphertext | tag (16)
//
// with the first 17 bytes as associated data. Naming the wrapping key inside the blob is
// what makes concurrent first starts safe: two processes that both find no wrapping key
// each add their own item (different ids, neither replaces the other), and a blob always
// opens with exactly the key that sealed it.
//
// All calls are libsecret's synchronous API: it runs its own main context, so it works on
// the UI thread before (or outside) the GTK main loop as well as on worker threads. A
// locked keyring is offered to the desktop's unlock prompt; if it stays locked, or no
// Secret Service answers, protection fails: the secret is never kept in the clear.

#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace lumora::platform {
namespace {

constexpr std::uint8_t kBlobVersion = 0x01;
constexpr std::size_t kKeyIdSize = 16;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kHeaderSize = 1 + kKeyIdSize;
constexpr std::size_t kWrapKeySize = 32;

const SecretSchema kWrapSchema = {
    "lumora.desktop.MasterKeyWrap",
    SECRET_SCHEMA_NONE,
    {
        {"key-id", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

const char* const kNotAvailable = "the desktop keyring (Secret Service) is not available";
const char* const kLocked = "the desktop keyring is locked; unlock it and start Lumora again";

// No operation prefix: the cache puts these words after "data protection failed: ".
OsError protection_error(std::string detail, ProtectionProblem problem = ProtectionProblem::Unspecified) {
  return OsError{0, {}, std::move(detail), problem};
}

// Wipes key material when it leaves scope.
struct WrapKey {
  std::array<std::uint8_t, kWrapKeySize> bytes{};
  std::array<std::uint8_t, kKeyIdSize> id{};
  ~WrapKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct HashUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ItemList {
  GList* list = nullptr;
  ~ItemList() { g_list_free_full(list, g_object_unref); }
};

std::string hex(std::span<const std::uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::optional<std::uint8_t> nibble(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  return std::nullopt;
}

bool unhex(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != out.size() * 2) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto hi = nibble(text[2 * i]);
    auto lo = nibble(text[2 * i + 1]);
    if (!hi || !lo) return false;
    out[i] = static_cast<std::uint8_t>(*hi << 4 | *lo);
  }
  return true;
}

// Why a keyring call failed, in words that tell the user what is missing.
OsError keyring_failure(const GError* error) {
  if (error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
    return protection_error(kLocked, ProtectionProblem::KeyringLocked);
  // The unlock prompt dismissed: the keyring stays locked.
  if (error && error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED)
    return protection_error(kLocked, ProtectionProblem::KeyringLocked);
  if (error && error->domain == G_DBUS_ERROR &&
      (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
       error->code == G_DBUS_ERROR_NO_REPLY || error->code == G_DBUS_ERROR_DISCONNECTED ||
       error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND))
    return protection_error(kNotAvailable, ProtectionProblem::NoKeyring);
  std::string text = "the desktop keyring refused the request";
  if (error && error->message) text += std::string(" (") + error->message + ")";
  return protection_error(text);
}

std::expected<std::unique_ptr<SecretService, ObjectUnref>, OsError> connect() {
  GError* raw = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  ErrorPtr error(raw);
  if (!service) {
    std::string text = kNotAvailable;
    if (error && error->message) text += std::string(" (") + error->message + ")";
    return std::unexpected(protection_error(text, ProtectionProblem::NoKeyring));
  }
  return std::unique_ptr<SecretService, ObjectUnref>(service);
}

enum class Found { Key, None, Locked };

// Finds a wrapping key: the one named `id`, or any when `id` is empty. Locked items are
// offered to the unlock prompt first.
std::expected<Found, OsError> find_wrap_key(SecretService* service, const std::string& id,
                                            WrapKey& out) {
  std::unique_ptr<GHashTable, HashUnref> attributes(
      g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, nullptr));
  if (!id.empty()) g_hash_table_insert(attributes.get(), const_cast<char*>("key-id"), const_cast<char*>(id.c_str()));
  GError* raw = nullptr;
  ItemList items{secret_service_search_sync(
      service, &kWrapSchema, attributes.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
      nullptr, &raw)};
  ErrorPtr error(raw);
  if (error) return std::unexpected(keyring_failure(error.get()));

  bool saw_locked = false;
  for (GList* node = items.list; node; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    if (secret_item_get_locked(item)) {
      saw_locked = true;
      continue;
    }
    std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
    if (!value) continue;
    std::unique_ptr<GHashTable, HashUnref> item_attributes(secret_item_get_attributes(item));
    auto* item_id = static_cast<const char*>(g_hash_table_lookup(item_attributes.get(), "key-id"));
    gsize length = 0;
    const gchar* secret = secret_value_get(value.get(), &length);
    // Items that are not ours in shape (edited by hand) are skipped, never trusted.
    if (!item_id || !unhex(item_id, out.id)) continue;
    if (!secret || !unhex(std::string_view(secret, length), out.bytes)) continue;
    return Found::Key;
  }
  return saw_locked ? Found::Locked : Found::None;
}

std::expected<void, OsError> create_wrap_key(SecretService* service, WrapKey& out) {
  if (auto r = random_bytes(out.bytes); !r) return std::unexpected(r.error());
  if (auto r = random_bytes(out.id); !r) return std::unexpected(r.error());
  std::string id = hex(out.id);
  std::string secret = hex(out.bytes);
  std::unique_ptr<SecretValue, ValueUnref> value(
      secret_value_new(secret.c_str(), static_cast<gssize>(secret.size()), "text/plain"));
  OPENSSL_cleanse(secret.data(), secret.size());
  std::unique_ptr<GHashTable, HashUnref> attributes(
      g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, nullptr));
  g_hash_table_insert(attributes.get(), const_cast<char*>("key-id"), const_cast<char*>(id.c_str()));
  GError* raw = nullptr;
  gboolean stored = secret_service_store_sync(service, &kWrapSchema, attributes.get(),
                                              SECRET_COLLECTION_DEFAULT,
                                              "Lumora desktop cache key protection", value.get(),
                                              nullptr, &raw);
  ErrorPtr error(raw);
  if (!stored) return std::unexpected(keyring_failure(error.get()));
  return {};
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

std::expected<std::vector<std::uint8_t>, OsError> protect_for_user(std::span<const std::uint8_t> secret) {
  auto service = connect();
  if (!service) return std::unexpected(service.error());
  WrapKey wrap;
  auto found = find_wrap_key(service->get(), {}, wrap);
  if (!found) return std::unexpected(found.error());
  if (*found == Found::Locked) return std::unexpected(protection_error(kLocked, ProtectionProblem::KeyringLocked));
  if (*found == Found::None) {
    if (auto created = create_wrap_key(service->get(), wrap); !created)
      return std::unexpected(created.error());
  }

  std::vector<std::uint8_t> blob(kHeaderSize + kNonceSize + secret.size() + kTagSize);
  blob[0] = kBlobVersion;
  std::memcpy(blob.data() + 1, wrap.id.data(), kKeyIdSize);
  std::uint8_t* nonce = blob.data() + kHeaderSize;
  if (auto r = random_bytes({nonce, kNonceSize}); !r) return std::unexpected(r.error());
  CipherCtx c;
  int length = 0;
  std::uint8_t* out = nonce + kNonceSize;
  if (!c.ctx || secret.size() > 1u << 20 ||
      EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, wrap.bytes.data(), nonce) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &length, blob.data(), kHeaderSize) != 1 ||
      EVP_EncryptUpdate(c.ctx, out, &length, secret.data(), static_cast<int>(secret.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, out + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out + secret.size()) != 1)
    return std::unexpected(protection_error("the key could not be sealed"));
  return blob;
}

std::expected<std::vector<std::uint8_t>, OsError> unprotect_for_user(std::span<const std::uint8_t> blob) {
  if (blob.size() < kHeaderSize + kNonceSize + kTagSize || blob[0] != kBlobVersion)
    return std::unexpected(
        protection_error("the key file is not a key protected by Lumora", ProtectionProblem::DamagedBlob));
  auto service = connect();
  if (!service) return std::unexpected(service.error());
  WrapKey wrap;
  auto found = find_wrap_key(service->get(), hex(blob.subspan(1, kKeyIdSize)), wrap);
  if (!found) return std::unexpected(found.error());
  if (*found == Found::Locked) return std::unexpected(protection_error(kLocked, ProtectionProblem::KeyringLocked));
  if (*found == Found::None)
    return std::unexpected(protection_error(
        "the desktop keyring does not hold the key that protects the cache (it was created by "
        "another user or another keyring)",
        ProtectionProblem::KeyNotHeld));

  const std::uint8_t* nonce = blob.data() + kHeaderSize;
  std::size_t secret_size = blob.size() - kHeaderSize - kNonceSize - kTagSize;
  const std::uint8_t* sealed = nonce + kNonceSize;
  std::vector<std::uint8_t> secret(secret_size);
  CipherCtx c;
  int length = 0;
  bool ok = c.ctx && secret_size <= 1u << 20 &&
            EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, wrap.bytes.data(), nonce) == 1 &&
            EVP_DecryptUpdate(c.ctx, nullptr, &length, blob.data(), kHeaderSize) == 1 &&
            EVP_DecryptUpdate(c.ctx, secret.data(), &length, sealed, static_cast<int>(secret_size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize,
                                const_cast<std::uint8_t*>(sealed + secret_size)) == 1 &&
            EVP_DecryptFinal_ex(c.ctx, secret.data() + length, &length) == 1;
  if (!ok) {
    OPENSSL_cleanse(secret.data(), secret.size());
    return std::unexpected(protection_error("the key file is damaged or was not sealed by this keyring",
                                            ProtectionProblem::DamagedBlob));
  }
  return secret;
}

}  // namespace lumora::platform
