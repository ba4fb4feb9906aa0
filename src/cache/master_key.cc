// The master key and its protected file "master.key". Apart from the random bytes and the
// per-user protection, which the platform provides, this is plain C++, so it builds for
// every system the platform layer does (the Windows build too, where it runs on DPAPI).
#include <algorithm>
#include <system_error>

#include "cache/crypto.h"
#include "core/ids.h"

namespace lumora::cache {
namespace {

// Key material must not outlive its use; volatile stores are not optimised away.
void wipe(void* data, std::size_t size) {
  volatile std::uint8_t* bytes = static_cast<volatile std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
}

CryptoError error(CryptoErrorKind kind) { return CryptoError{kind, {}}; }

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
  if (!secret)
    return std::unexpected(
        CryptoError{CryptoErrorKind::DataProtection, secret.error().describe(), secret.error().problem});
  if (secret->empty())
    return std::unexpected(CryptoError{CryptoErrorKind::DataProtection, "the protection returned no data"});
  if (secret->size() != kMasterKeySize) {
    wipe(secret->data(), secret->size());
    return std::unexpected(error(CryptoErrorKind::InvalidMasterKey));
  }
  MasterKey key;
  std::copy(secret->begin(), secret->end(), key.begin());
  wipe(secret->data(), secret->size());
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
    wipe(key.data(), key.size());
    return std::unexpected(
        CryptoError{CryptoErrorKind::DataProtection, blob.error().describe(), blob.error().problem});
  }
  if (blob->empty()) {
    wipe(key.data(), key.size());
    return std::unexpected(CryptoError{CryptoErrorKind::DataProtection, "the protection returned no data"});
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
  wipe(key.data(), key.size());
  if (platform::file_info(file)) {
    // Another process created the key first: use theirs, so both share one key.
    return load_master_key(file, protector);
  }
  return std::unexpected(CryptoError{CryptoErrorKind::Io, moved.error().describe()});
}

}  // namespace lumora::cache
