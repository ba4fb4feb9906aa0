/*
 * Implements the same two primitives with libsodium, both of which first make sure that the
 * library is initialised.
 */
#include "updater/minisign_primitives.h"

#include <sodium.h>

namespace lumora::updater::primitives {
namespace {

bool ready() {
  // sodium_init gives 0 the first time, 1 if already done and -1 on failure. The static runs it
  // once, even with several threads.
  static const bool initialised = sodium_init() >= 0;
  return initialised;
}

}  // namespace

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t> signature,
                    std::span<const std::uint8_t> message) {
  // The length must be checked here, as the libsodium call takes no signature size and reads 64
  // bytes.
  if (!ready() || signature.size() != crypto_sign_ed25519_BYTES) return false;
  return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

std::optional<std::array<std::uint8_t, 64>> blake2b512(std::span<const std::uint8_t> message) {
  std::array<std::uint8_t, 64> digest{};
  if (!ready() || crypto_generichash_blake2b(digest.data(), digest.size(), message.data(), message.size(), nullptr,
                                             0) != 0)
    return std::nullopt;
  return digest;
}

}  // namespace lumora::updater::primitives
