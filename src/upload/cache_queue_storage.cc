/*
 * Keeps one queue document per namespace in the cache, all under the same key, and translates
 * cache results into the queue's own failures.
 */
#include "upload/cache_queue_storage.h"

namespace lumora::upload {

std::expected<std::optional<std::string>, QueueStorage::Failure> CacheQueueStorage::read(std::string_view ns) {
  auto entry = store_->get_entry(ns, kQueueKey);
  if (!entry) {
    // A payload that does not open has already been removed by the cache.
    return std::unexpected(entry.error().kind == cache::CacheErrorKind::Crypto ? Failure::Unreadable
                                                                              : Failure::Failed);
  }
  // A missing entry is a success without a document, not a failure.
  if (!*entry) return std::nullopt;
  return std::string((*entry)->begin(), (*entry)->end());
}

std::expected<void, QueueStorage::Failure> CacheQueueStorage::write(std::string_view ns, std::string_view document) {
  // The full lifetime is passed on every write, so each save starts it afresh.
  if (!store_->put_json_entry(ns, kQueueKey, document, kQueueTtlSeconds)) return std::unexpected(Failure::Failed);
  return {};
}

void CacheQueueStorage::discard(std::string_view ns) { (void)store_->delete_entry(ns, kQueueKey); }

}  // namespace lumora::upload
