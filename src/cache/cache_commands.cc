/*
 * Backs the cache's JSON-facing calls: each checks its arguments, runs one or two CacheStore
 * operations and turns the outcome into a Json value or an AppError. Store errors pass through
 * to_app_error, which folds them into two public codes. Both put functions refuse bad input before
 * they touch the store, then share one closing step that prunes. A missing entry is not an error
 * on reads: it comes back as JSON null, the same value a successful put returns.
 */
#include "cache/cache_commands.h"

#include "cache/text.h"
#include "core/encoding.h"

namespace lumora::cache {
namespace {

std::unexpected<AppError> fail(ErrorCode code) { return std::unexpected(AppError::of(code)); }
std::unexpected<AppError> fail(const CacheError& error) { return std::unexpected(to_app_error(error)); }

bool ttl_in_range(std::uint64_t ttl) { return ttl >= 1 && ttl <= kMaxTtlSeconds; }

bool mime_acceptable(std::string_view mime) {
  if (mime.size() > kMaxMimeBytes || is_blank(mime)) return false;
  // The unsigned char matters: in a signed char a byte of 0x80 or above would be negative and fail
  // the `< 0x20` test. As written, 0xC3 (195) passes, while a tab (9) and DEL (127) are refused.
  for (unsigned char c : mime)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// Every write is followed by a prune; its failure is reported although the value is
// already stored and readable.
std::expected<Json, AppError> prune_after_write(CacheStore& store) {
  if (auto pruned = store.prune(); !pruned) return fail(pruned.error());
  return Json(nullptr);
}

}  // namespace

AppError to_app_error(const CacheError& error) {
  switch (error.kind) {
    case CacheErrorKind::ForbiddenKey:
    case CacheErrorKind::MissingNamespace:
    case CacheErrorKind::InvalidMetadata:
      return AppError::of(ErrorCode::invalid_request);
    case CacheErrorKind::Crypto:
    case CacheErrorKind::Database:
    case CacheErrorKind::Io:
      break;
  }
  // The storage and crypto kinds end here, so the caller learns only that something internal
  // failed; the detail in the CacheError is dropped.
  return AppError::of(ErrorCode::internal_error);
}

std::expected<Json, AppError> cache_get_json(CacheStore& store, std::string_view ns, std::string_view key) {
  auto bytes = store.get_entry(ns, key);
  if (!bytes) return fail(bytes.error());
  if (!*bytes) return Json(nullptr);
  std::string text((*bytes)->begin(), (*bytes)->end());
  // Binary entries are returned as text when they happen to be UTF-8; otherwise the
  // entry cannot be carried in a JSON string and stays as it is.
  if (!is_valid_utf8(text)) return fail(ErrorCode::internal_error);
  return Json(std::move(text));
}

std::expected<Json, AppError> cache_put_json(CacheStore& store, std::string_view ns, std::string_view key,
                                             std::string_view value, std::uint64_t ttl_seconds) {
  if (value.size() > kMaxJsonValueBytes) return fail(ErrorCode::cache_payload_too_large);
  if (!ttl_in_range(ttl_seconds)) return fail(ErrorCode::invalid_request);
  if (is_client_owned_key(key)) return fail(ErrorCode::invalid_request);
  // The range check has to come before this cast: an unsigned value of 2^63 or more would turn
  // negative as int64.
  if (auto put = store.put_json_entry(ns, key, value, static_cast<std::int64_t>(ttl_seconds)); !put)
    return fail(put.error());
  return prune_after_write(store);
}

std::expected<Json, AppError> cache_get_binary(CacheStore& store, std::string_view ns, std::string_view key) {
  auto bytes = store.get_entry(ns, key);
  if (!bytes) return fail(bytes.error());
  if (!*bytes) return Json(nullptr);
  auto mime = store.get_entry_mime(ns, key);
  if (!mime) return fail(mime.error());
  if (!*mime) return Json(nullptr);  // removed between the two reads
  Json result = Json::object();
  result["data"] = encode_base64(**bytes);
  result["mime"] = std::move(**mime);
  return result;
}

std::expected<Json, AppError> cache_put_binary(CacheStore& store, std::string_view ns, std::string_view key,
                                               std::string_view data, std::string_view mime,
                                               std::uint64_t ttl_seconds) {
  auto bytes = decode_base64(data);
  if (!bytes) return fail(ErrorCode::invalid_request);
  // The limit applies to the decoded bytes, not to the base64 text, which is about a third longer:
  // 3 bytes travel as 4 characters.
  if (bytes->size() > kMaxBinaryBytes) return fail(ErrorCode::cache_payload_too_large);
  if (!ttl_in_range(ttl_seconds)) return fail(ErrorCode::invalid_request);
  if (!mime_acceptable(mime)) return fail(ErrorCode::invalid_request);
  if (is_client_owned_key(key)) return fail(ErrorCode::invalid_request);
  if (auto put = store.put_entry(ns, key, *bytes, mime, static_cast<std::int64_t>(ttl_seconds)); !put)
    return fail(put.error());
  return prune_after_write(store);
}

// Without a key the whole namespace is cleared and the store's own result is returned. With a key
// the answer is 1 if that entry was deleted and 0 if there was none, so clearing an absent entry
// still succeeds.
std::expected<Json, AppError> cache_clear(CacheStore& store, std::string_view ns,
                                          std::optional<std::string_view> key) {
  if (!key) {
    auto removed = store.clear_namespace(ns);
    if (!removed) return fail(removed.error());
    return Json(*removed);
  }
  auto removed = store.delete_entry(ns, *key);
  if (!removed) return fail(removed.error());
  return Json(*removed ? 1u : 0u);
}

std::expected<Json, AppError> cache_stats(CacheStore& store, std::string_view ns) {
  auto stats = store.namespace_stats(ns);
  if (!stats) return fail(stats.error());
  Json result = Json::object();
  result["entries"] = stats->entries;
  result["bytes"] = stats->bytes;
  result["limit"] = stats->limit;
  return result;
}

}  // namespace lumora::cache
