#pragma once
// Writes one sealed payload file. Internal to the cache module.

#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "cache/crypto.h"
#include "cache/store.h"

namespace lumora::cache {

// Seals `plaintext` under `key` with `associated_data` straight into `path` (created or
// truncated), piece by piece, so a large payload is never held twice in memory and each
// piece is written while still in the processor's cache. The file holds exactly the
// bytes seal_payload would return. With `durable`, the bytes reach the storage device before
// this returns. Errors: Crypto for sealing, Io for the file (a partly written file is left
// as it is).
std::expected<void, CacheError> write_sealed_file(const std::filesystem::path& path, const MasterKey& key,
                                                  std::span<const std::uint8_t> associated_data,
                                                  std::span<const std::uint8_t> plaintext, bool durable = false);

}  // namespace lumora::cache
