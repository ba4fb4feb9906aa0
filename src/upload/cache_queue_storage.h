#pragma once
// The upload queue kept in the desktop cache: one encrypted JSON entry per namespace
// under the key "upload-queue", living 30 days from its last save.

#include <memory>

#include "cache/store.h"
#include "upload/queue.h"

namespace lumora::upload {

class CacheQueueStorage : public QueueStorage {
 public:
  explicit CacheQueueStorage(std::shared_ptr<cache::CacheStore> store) : store_(std::move(store)) {}

  std::expected<std::optional<std::string>, Failure> read(std::string_view ns) override;
  std::expected<void, Failure> write(std::string_view ns, std::string_view document) override;
  void discard(std::string_view ns) override;

 private:
  std::shared_ptr<cache::CacheStore> store_;
};

}  // namespace lumora::upload
