#pragma once
// The two primitives minisign verification rests on, from OpenSSL on Linux
// (minisign_primitives.cc) and from libsodium on Windows (minisign_primitives_windows.cc),
// which has no Ed25519 or BLAKE2b of its own. Internal to the updater.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace lumora::updater::primitives {

// True when `signature` is a valid Ed25519 signature of `message` under `key`.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t> signature,
                    std::span<const std::uint8_t> message);

// BLAKE2b with a 64-byte digest, no key; nullopt only when the library fails.
std::optional<std::array<std::uint8_t, 64>> blake2b512(std::span<const std::uint8_t> message);

}  // namespace lumora::updater::primitives
