// The upload queue in a real desktop cache (SQLite index, sealed payload files).
#include "upload/cache_queue_storage.h"

#include <gtest/gtest.h>

#include "cache/testing/test_support.h"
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
  auto item = testing::sample_item("queue_a");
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

}  // namespace
}  // namespace lumora::upload
