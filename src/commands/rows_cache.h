#pragma once
// The desktop cache's page commands, after the command table has decoded their arguments
// and the origin guard has passed: limits, check order, results, and the one mapping of
// cache errors to AppError. Cache errors never reach the page.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "cache/store.h"
#include "core/app_error.h"
#include "core/json.h"

namespace lumora::commands {

inline constexpr std::uint64_t kMaxJsonValueBytes = 8388608;   // 8 MiB of UTF-8 text
inline constexpr std::uint64_t kMaxBinaryBytes = 2097152;      // 2 MiB once decoded
inline constexpr std::uint64_t kMaxTtlSeconds = 2592000;       // 30 days
inline constexpr std::size_t kMaxMimeBytes = 255;

// ForbiddenKey, MissingNamespace, InvalidMetadata -> invalid_request; the rest ->
// internal_error. The store error is dropped here.
AppError to_app_error(const cache::CacheError& error);

// The stored text as a JSON string, or null.
std::expected<Json, AppError> cache_get_json(cache::CacheStore& store, std::string_view ns, std::string_view key);
// null. `value` is the page's JSON text; stored byte for byte.
std::expected<Json, AppError> cache_put_json(cache::CacheStore& store, std::string_view ns, std::string_view key,
                                             std::string_view value, std::uint64_t ttl_seconds);
// null, or {"data": <standard Base64>, "mime": <media type>}.
std::expected<Json, AppError> cache_get_binary(cache::CacheStore& store, std::string_view ns, std::string_view key);
// null. `data` is standard, padded, canonical Base64.
std::expected<Json, AppError> cache_put_binary(cache::CacheStore& store, std::string_view ns, std::string_view key,
                                               std::string_view data, std::string_view mime,
                                               std::uint64_t ttl_seconds);
// The number of entries removed: the whole namespace, or the one key (0 or 1).
std::expected<Json, AppError> cache_clear(cache::CacheStore& store, std::string_view ns,
                                          std::optional<std::string_view> key);
// {"entries": n, "bytes": n, "limit": 1073741824}
std::expected<Json, AppError> cache_stats(cache::CacheStore& store, std::string_view ns);

}  // namespace lumora::commands
