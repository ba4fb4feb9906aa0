// The upload queue in a real desktop cache (SQLite index, sealed payload files).
#include "upload/cache_queue_storage.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cache/testing/test_support.h"
#include "cache/text.h"
#include "core/clock.h"
#include "upload/manager.h"
#include "upload/protocol.h"
#include "upload/testing/upload_test_support.h"

namespace lumora::upload {
namespace {

class CacheQueueTest : public ::testing::Test {
 protected:
  std::shared_ptr<cache::CacheStore> open() {
    auto store = cache::open_store(scratch_.path() / "cache",
                                   cache::OpenOptions{cache::testing::fake_protector(), clock_.as_clock()});
    EXPECT_TRUE(store.has_value());
    return *store;
  }
  cache::testing::ScratchFolder scratch_;
  cache::testing::ManualClock clock_;
};

TEST_F(CacheQueueTest, SurvivesARestartAndExpiresThirtyDaysAfterTheLastSave) {
  auto item = testing::sample_item("queue_a", 3 * kChunkSize);
  item.completed = {0, 2};
  {
    UploadQueue queue(std::make_shared<CacheQueueStorage>(open()));
    ASSERT_TRUE(queue.upsert("ns", item));
  }
  {
    // A new run reads the stored document once.
    UploadQueue queue(std::make_shared<CacheQueueStorage>(open()));
    auto items = queue.load("ns");
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ((*items)[0], item);
    EXPECT_TRUE(queue.load("other")->empty());
  }
  clock_.set(clock_.get() + kQueueTtlSeconds + 1);
  UploadQueue queue(std::make_shared<CacheQueueStorage>(open()));
  EXPECT_TRUE(queue.load("ns")->empty());
}

TEST_F(CacheQueueTest, AnInvalidStoredDocumentIsDroppedAndTheQueueStartsEmpty) {
  auto store = open();
  ASSERT_TRUE(store->put_json_entry("ns", kQueueKey, R"([{"id":"queue_a"}])", kQueueTtlSeconds));
  UploadQueue queue(std::make_shared<CacheQueueStorage>(store));
  EXPECT_TRUE(queue.load("ns")->empty());
  EXPECT_FALSE(*store->get_entry("ns", kQueueKey));
}

TEST_F(CacheQueueTest, TheQueueKeyIsOneThePageMayNotWrite) {
  EXPECT_TRUE(cache::is_client_owned_key(kQueueKey));
}

// A queue document the page (or a damaged file) could have written: items whose numbers
// would size a chunk read beyond the 16 MiB buffers, or point outside the file.
TEST_F(CacheQueueTest, ForgedItemsAreLeftOutAndNeverUploaded) {
  // A real file that every item names, sized so a forged chunk size would be read in full.
  const auto path = scratch_.path() / "victim.bin";
  testing::write_test_file(path, 40 << 20);
  auto info = platform::file_info(path);
  ASSERT_TRUE(info);
  const std::uint64_t millis = *millis_since_epoch(info->modified_seconds, info->modified_nanoseconds);
  // In the form enqueuing stores: the system's final path ("\\?\C:\..." on Windows).
  const auto canonical = platform::canonical_path(path);
  ASSERT_TRUE(canonical);
  auto item_for = [&](std::string id) {
    auto item = testing::sample_item(std::move(id), 40 << 20);
    item.source_path = canonical->string();
    item.modified_millis = millis;
    return item;
  };

  struct Case {
    const char* what;
    std::function<void(UploadQueueItem&)> forge;
  };
  const Case forged[] = {
      {"chunk size 0", [](auto& item) { item.chunk_size = 0; }},
      {"chunk size 1", [](auto& item) { item.chunk_size = 1; }},
      {"chunk size 16 MiB - 1", [](auto& item) { item.chunk_size = kChunkSize - 1; }},
      {"chunk size 16 MiB + 1", [](auto& item) { item.chunk_size = kChunkSize + 1; }},
      {"chunk size 64 MiB", [](auto& item) { item.chunk_size = 64 << 20; }},
      {"completed at the chunk count", [](auto& item) { item.completed = {0, 3}; }},
      {"completed far beyond", [](auto& item) { item.completed = {UINT64_MAX}; }},
      {"huge size, index past the chunks", [](auto& item) {
         item.size = UINT64_MAX;
         item.completed = {UINT64_MAX / kChunkSize + 1};
       }},
      {"relative path", [](auto& item) { item.source_path = "victim.bin"; }},
  };
  std::vector<UploadQueueItem> items{item_for("queue_good")};
  for (std::size_t i = 0; i < std::size(forged); ++i) {
    items.push_back(item_for("queue_forged" + std::to_string(i)));
    forged[i].forge(items.back());
    EXPECT_FALSE(holds_together(items.back())) << forged[i].what;
  }
  EXPECT_TRUE(holds_together(items.front()));
  auto store = open();
  ASSERT_TRUE(store->put_json_entry("ns", kQueueKey, *encode_queue(items), kQueueTtlSeconds));

  testing::TestPools pools;
  net::ClientSettings settings;
  auto engine = *net::HttpEngine::start(settings);
  testing::RecordingEmitter events;
  UploadManagerOptions options;
  options.protocol.origin = "https://localhost:1";  // nothing listens: the good item fails later
  auto manager = UploadManager::create(std::make_shared<CacheQueueStorage>(store), engine, events, pools.executors(),
                                       options);
  auto started = manager->resume_uploads("0123456789abcdef0123456789abcdef", "ns", std::nullopt);
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, std::vector<std::string>{"queue_good"});

  // The refused items are gone from the stored queue; nothing ever spoke of them.
  auto stored = store->get_entry("ns", kQueueKey);
  ASSERT_TRUE(stored && *stored);
  auto remaining = decode_queue(std::string((*stored)->begin(), (*stored)->end()));
  ASSERT_TRUE(remaining);
  ASSERT_EQ(remaining->size(), 1u);
  EXPECT_EQ(remaining->front().id, "queue_good");
  manager->cancel_all_uploads();
  for (int i = 0; i < 1000 && manager.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (const auto& event : events.events())
    EXPECT_EQ(event.payload.value("queueId", "queue_good"), "queue_good") << event.name;
}

}  // namespace
}  // namespace lumora::upload
