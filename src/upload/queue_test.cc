/*
 * Tests the upload queue from its JSON text up to its delayed saves, against an in-memory storage
 * that counts reads and writes and can be told to fail. The first tests pin the document format
 * that encode_queue and decode_queue share. The next ones check that the memory copy and the
 * stored document stay in step when a change is saved before the call returns. The UploadQueueSoon
 * tests cover saves made apart from the caller, so they wait, flush or end the queue before they
 * expect a document in the store.
 */
#include "upload/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "upload/testing/upload_test_support.h"

namespace lumora::upload {
namespace {

using testing::MemoryStorage;
using testing::sample_item;

// The completed indexes stand out of order, which lets ReadsStrictly show that decoding sorts them
// into a set. A size of 50000000 in chunks of 16777216 makes three chunks, so 0 and 2 are both
// valid indexes.
constexpr std::string_view kElement =
    R"({"id":"queue_a","source_path":"/tmp/file.bin","filename":"file.bin","size":50000000,)"
    R"("modified_millis":1700000000123,"folder":"/","upload_id":"nat_000000000000000000000001",)"
    R"("chunk_size":16777216,"completed":[2,0],"state":"uploading"})";

// Swaps the first occurrence only, and `from` must occur: otherwise find returns npos and
// std::string::replace throws std::out_of_range, so a case that no longer matches its text fails
// instead of testing it unchanged.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(QueueDocument, WritesKeysInOrderAndCompletedAscending) {
  auto item = sample_item("queue_a");
  // The field is a set, so the repeated 1 collapses and the text lists 1, 3, 5.
  item.completed = {5, 1, 3, 1};
  item.state = QueueItemState::SourceChanged;
  // The texts are compared character by character, so key order counts. The path goes through
  // to_json_text so that any escaping it needs is the same on both sides.
  EXPECT_EQ(*encode_queue({item}),
            replace(R"([{"id":"queue_a","source_path":"/tmp/file.bin","filename":"file.bin","size":100,)"
                    R"("modified_millis":1700000000123,"folder":"/","upload_id":"nat_000000000000000000000001",)"
                    R"("chunk_size":16777216,"completed":[1,3,5],"state":"source_changed"}])",
                    R"("/tmp/file.bin")", to_json_text(Json(testing::kSamplePath))));
  EXPECT_EQ(*encode_queue({}), "[]");
  auto bad = item;
  // The byte 0xff cannot occur in UTF-8, so this path has no JSON form and encoding has to return
  // an error.
  bad.source_path = "/tmp/\xff.bin";
  EXPECT_EQ(encode_queue({bad}).error().kind, UploadErrorKind::Serialization);
}

TEST(QueueDocument, ReadsStrictly) {
  const std::string element(kElement);
  struct Case {
    std::string document;
    bool valid;
  };
  // An unknown member is skipped, but a missing or repeated one, an unknown state, a quoted or
  // negative size, a null index or an element that is no object makes the whole document invalid.
  // One bad element costs the good ones beside it: the element followed by 1 yields no list at
  // all.
  const Case cases[] = {
      {"[" + element + "]", true},
      {" [ ] \n", true},
      {"[" + replace(element, R"("state":"uploading")", R"("state":"uploading","extra":[1])") + "]", true},
      {"[" + replace(element, R"("completed":[2,0],)", "") + "]", false},
      {"[" + replace(element, R"("size":50000000,)", R"("size":50000000,"size":50000000,)") + "]", false},
      {"[" + replace(element, R"("uploading")", R"("paused")") + "]", false},
      {"[" + replace(element, R"("size":50000000)", R"("size":"100")") + "]", false},
      {"[" + replace(element, R"("size":50000000)", R"("size":-1)") + "]", false},
      {"[" + replace(element, R"([2,0])", R"([2,null])") + "]", false},
      {"[" + element + ",1]", false},
      {element, false},
      {"[" + element + "] x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_queue(c.document).has_value(), c.valid) << c.document;
  auto items = decode_queue("[" + element + "]");
  ASSERT_TRUE(items);
  EXPECT_EQ((*items)[0].completed, (std::set<std::uint64_t>{0, 2}));
  EXPECT_EQ((*items)[0].state, QueueItemState::Uploading);
}

TEST(UploadQueue, UnusedNamespaceIsEmptyAndWritesNothing) {
  auto storage = std::make_shared<MemoryStorage>();
  UploadQueue queue(storage);
  EXPECT_TRUE(queue.load("ns")->empty());
  // Loading must not create an entry for a namespace that nobody has used.
  EXPECT_EQ(storage->writes, 0);
  EXPECT_FALSE(storage->document("ns"));
}

TEST(UploadQueue, ReadsTheStoredDocumentOnlyOnce) {
  auto storage = std::make_shared<MemoryStorage>();
  // An item names its file in the form this system's enqueuing stores, or is left out.
  storage->documents["ns"] =
      "[" + replace(std::string(kElement), R"("/tmp/file.bin")", to_json_text(Json(testing::kSamplePath))) + "]";
  UploadQueue queue(storage);
  EXPECT_EQ(queue.load("ns")->size(), 1u);
  storage->documents["ns"] = "[]";  // changed behind our back: the memory copy wins
  EXPECT_EQ(queue.load("ns")->size(), 1u);
  EXPECT_EQ(storage->reads, 1);
}

TEST(UploadQueue, InvalidOrUnreadableStoredQueueStartsEmpty) {
  auto storage = std::make_shared<MemoryStorage>();
  storage->documents["bad"] = "[" + replace(std::string(kElement), R"("completed":[2,0],)", "") + "]";
  UploadQueue queue(storage);
  EXPECT_TRUE(queue.load("bad")->empty());
  EXPECT_FALSE(storage->document("bad"));  // the invalid entry is deleted

  // An unreadable entry counts as an empty queue, while a failed read is reported to the caller.
  // Each step uses a new namespace, because one that is already loaded would be answered from
  // memory without a read.
  storage->fail_reads = QueueStorage::Failure::Unreadable;
  EXPECT_TRUE(queue.load("sealed")->empty());
  storage->fail_reads = QueueStorage::Failure::Failed;
  EXPECT_EQ(queue.load("broken").error().kind, UploadErrorKind::Cache);
}

TEST(UploadQueue, UpsertReplacesInPlaceAndAppendsUnknownIds) {
  auto storage = std::make_shared<MemoryStorage>();
  UploadQueue queue(storage);
  ASSERT_TRUE(queue.upsert("ns", sample_item("queue_a")));
  ASSERT_TRUE(queue.upsert("ns", sample_item("queue_b")));
  auto changed = sample_item("queue_a");
  changed.completed = {0};
  ASSERT_TRUE(queue.upsert("ns", changed));
  auto items = *queue.load("ns");
  ASSERT_EQ(items.size(), 2u);
  // The changed item keeps its first place; removing and appending it would have put queue_b here.
  EXPECT_EQ(items[0], changed);
  EXPECT_EQ(items[1].id, "queue_b");
  // Comparing the decoded document with the whole list checks both content and order in the store.
  EXPECT_EQ(*decode_queue(*storage->document("ns")), items);
}

TEST(UploadQueue, RemovingAnUnknownIdStillRewrites) {
  auto storage = std::make_shared<MemoryStorage>();
  UploadQueue queue(storage);
  ASSERT_TRUE(queue.upsert("ns", sample_item("queue_a")));
  // Taken after the upsert, so the difference below counts the removal's write alone.
  int writes = storage->writes;
  ASSERT_TRUE(queue.remove("ns", "queue_zzz"));
  EXPECT_EQ(storage->writes, writes + 1);
  ASSERT_TRUE(queue.remove("ns", "queue_a"));
  // Removing the last item stores an empty array; the entry itself stays.
  EXPECT_EQ(*storage->document("ns"), "[]");
}

TEST(UploadQueue, FailedSaveLeavesMemoryAndStoreUnchanged) {
  auto storage = std::make_shared<MemoryStorage>();
  UploadQueue queue(storage);
  ASSERT_TRUE(queue.upsert("ns", sample_item("queue_a")));
  // From here on the three kinds of change must each report the error and leave queue_a as the
  // single item in both places. A memory copy changed ahead of its write would show in the load
  // below.
  storage->fail_writes = true;
  EXPECT_EQ(queue.upsert("ns", sample_item("queue_b")).error().kind, UploadErrorKind::Cache);
  EXPECT_EQ(queue.remove("ns", "queue_a").error().kind, UploadErrorKind::Cache);
  EXPECT_EQ(queue.add("ns", sample_item("queue_c")).error().kind, UploadErrorKind::Cache);
  EXPECT_EQ(*queue.load("ns"), std::vector<UploadQueueItem>{sample_item("queue_a")});
  EXPECT_EQ(decode_queue(*storage->document("ns"))->size(), 1u);
}

TEST(UploadQueue, ConcurrentUpdatesOfOneNamespaceAreAllKept) {
  auto storage = std::make_shared<MemoryStorage>();
  UploadQueue queue(storage);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // The ids run from 0 to 24, 100 to 124 and so on up to 724, so all 200 differ and one lost
      // update would leave fewer items.
      for (int i = 0; i < 25; ++i) ASSERT_TRUE(queue.upsert("ns", sample_item("queue_" + std::to_string(t * 100 + i))));
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(queue.load("ns")->size(), 200u);
  EXPECT_EQ(decode_queue(*storage->document("ns"))->size(), 200u);
}


// Waits until `storage` was written `writes` times; false after five seconds.
bool wait_for_writes(MemoryStorage& storage, int writes) {
  for (int i = 0; i < 500; ++i) {
    {
      // The lock ends with the inner block, before the sleep, so that a write can get in between
      // two looks.
      std::lock_guard lock(storage.mutex);
      if (storage.writes >= writes) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Copies the counter under the lock, since a delayed save may be raising it on another thread.
int writes_of(MemoryStorage& storage) {
  std::lock_guard lock(storage.mutex);
  return storage.writes;
}

TEST(UploadQueueSoon, ChangesWithinTheDelayShareOneWriteOfTheLastState) {
  auto storage = std::make_shared<MemoryStorage>();
  // The 200 upserts and 34 removals below have to fall within this delay to share one write.
  UploadQueue queue(storage, QueueSaveTiming{.delay = std::chrono::milliseconds(300)});
  for (int i = 0; i < 100; ++i) {
    auto item = sample_item("queue_" + std::to_string(i));
    ASSERT_TRUE(queue.upsert("ns", item, Save::Soon));
    item.completed = {0};
    ASSERT_TRUE(queue.upsert("ns", item, Save::Soon));
    // True for 34 of the numbers 0 to 99, which leaves the 66 items expected below.
    if (i % 3 == 0) {
      ASSERT_TRUE(queue.remove("ns", item.id, Save::Soon));
    }
  }
  EXPECT_EQ(queue.load("ns")->size(), 66u) << "the memory copy has every change at once";
  ASSERT_TRUE(wait_for_writes(*storage, 1));
  // Longer than the 300 ms delay, so a second write still waiting would have come out and raised
  // the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(writes_of(*storage), 1);
  EXPECT_EQ(*decode_queue(*storage->document("ns")), *queue.load("ns"));
}

// The writer and changes saved now run side by side; the store must only ever move
// forward, and end with what memory holds.
TEST(UploadQueueSoon, OneWriteAtATimeAndNeverAnOlderListAfterANewerOne) {
  struct SlowStorage : MemoryStorage {
    std::expected<void, Failure> write(std::string_view ns, std::string_view document) override {
      // fetch_add returns the value before the addition, so anything but 0 means another write is
      // still inside. The sleep that follows widens the window in which an overlap would be
      // caught.
      if (writing.fetch_add(1) != 0) overlapped = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      auto written = MemoryStorage::write(ns, document);
      std::lock_guard lock(mutex);
      // Recorded before `writing` drops again, so as long as no writes overlap, the sizes stand in
      // the order of the writes.
      sizes.push_back(decode_queue(document)->size());
      writing.fetch_sub(1);
      return written;
    }
    std::atomic<int> writing{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::size_t> sizes;  // under mutex
  };
  auto storage = std::make_shared<SlowStorage>();
  {
    // Without a delay the writer's saves compete with those that thread 0 makes through add.
    UploadQueue queue(storage, QueueSaveTiming{.delay = std::chrono::milliseconds(0), .per_mib = {}});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          auto item = sample_item("queue_" + std::to_string(t * 1000 + i));
          item.source_path += std::to_string(t * 1000 + i);
          // Items are only ever added, so a later write never holds fewer.
          ASSERT_TRUE(t == 0 ? queue.add("ns", item) : queue.upsert("ns", item, Save::Soon));
        }
      });
    for (auto& thread : threads) thread.join();
    // Changes made with Save::Soon may still be waiting after the join; the count below needs them
    // stored.
    ASSERT_TRUE(queue.flush());
    EXPECT_EQ(decode_queue(*storage->document("ns"))->size(), 200u);
  }
  EXPECT_FALSE(storage->overlapped.load());
  std::lock_guard lock(storage->mutex);
  // Equal neighbours pass, so storing the same list twice is allowed, but 12 items after 13 would
  // fail.
  EXPECT_TRUE(std::is_sorted(storage->sizes.begin(), storage->sizes.end()));
  // A single write would pass the order check without proving anything.
  EXPECT_GT(storage->sizes.size(), 1u);
}

// A write the writer has already taken the list for is still a write in flight: flush
// must not answer before it is stored, or a caller that exits after flush loses it.
TEST(UploadQueueSoon, FlushWaitsForTheWriteAlreadyUnderWay) {
  struct GatedStorage : MemoryStorage {
    std::expected<void, Failure> write(std::string_view ns, std::string_view document) override {
      {
        // Reports that the write has begun, then holds it until the test opens the gate. One
        // condition variable carries both signals, so each side waits on its own flag.
        std::unique_lock lock(gate_mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
      }
      return MemoryStorage::write(ns, document);
    }
    std::mutex gate_mutex;
    std::condition_variable changed;
    bool entered = false;  // under gate_mutex
    bool open = false;     // under gate_mutex
  };
  auto storage = std::make_shared<GatedStorage>();
  UploadQueue queue(storage, QueueSaveTiming{.delay = std::chrono::milliseconds(0), .per_mib = {}});
  ASSERT_TRUE(queue.upsert("ns", sample_item("queue_a"), Save::Soon));
  {
    std::unique_lock lock(storage->gate_mutex);
    // Flush must meet a write that has already begun, not a waiting change that it could write
    // itself.
    ASSERT_TRUE(storage->changed.wait_for(lock, std::chrono::seconds(5), [&] { return storage->entered; }));
  }
  std::thread opener([&] {
    // Leaves flush time to return too early if it did not wait for the held write.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard lock(storage->gate_mutex);
    storage->open = true;
    storage->changed.notify_all();
  });
  const auto flushed = queue.flush();
  // Read before the join: by then the opened write could have finished anyway and hidden an early
  // answer.
  const auto stored = storage->document("ns");
  opener.join();
  ASSERT_TRUE(flushed);
  ASSERT_TRUE(stored) << "flush answered while the writer's write was still under way";
  EXPECT_EQ(*decode_queue(*stored), *queue.load("ns"));
}

TEST(UploadQueueSoon, FlushAndTheQueuesEndWriteWhatWaits) {
  auto storage = std::make_shared<MemoryStorage>();
  // An hour keeps the timer out of the test, so the writes seen come from flush or from the
  // queue's destruction.
  const QueueSaveTiming an_hour{.delay = std::chrono::hours(1), .longest = std::chrono::hours(1)};
  {
    UploadQueue queue(storage, an_hour);
    ASSERT_TRUE(queue.upsert("ns", sample_item("queue_a"), Save::Soon));
    ASSERT_TRUE(queue.upsert("other", sample_item("queue_b"), Save::Soon));
    EXPECT_EQ(writes_of(*storage), 0);
    ASSERT_TRUE(queue.flush());
    // One write for each of the two namespaces.
    EXPECT_EQ(writes_of(*storage), 2);
    ASSERT_TRUE(queue.flush());
    EXPECT_EQ(writes_of(*storage), 2) << "nothing waits, nothing is written";
    // Left without a flush, so the end of the queue has to store it. The storage is held outside
    // this block and can still be read afterwards.
    ASSERT_TRUE(queue.remove("ns", "queue_a", Save::Soon));
  }
  EXPECT_EQ(storage->document("ns"), "[]");
}

TEST(UploadQueueSoon, AFailedWriteStaysDueAndGoesOutWithTheLaterChanges) {
  auto storage = std::make_shared<MemoryStorage>();
  UploadQueue queue(storage, QueueSaveTiming{.delay = std::chrono::hours(1), .longest = std::chrono::hours(1)});
  storage->fail_writes = true;
  ASSERT_TRUE(queue.upsert("ns", sample_item("queue_a"), Save::Soon)) << "a task hears of no write it did not wait for";
  // The error reaches the caller here, and queue_a must remain due.
  EXPECT_EQ(queue.flush().error().kind, UploadErrorKind::Cache);
  storage->fail_writes = false;
  ASSERT_TRUE(queue.upsert("ns", sample_item("queue_b"), Save::Soon));
  ASSERT_TRUE(queue.flush());
  // Two items show that the later write carries the whole list, not just the newest change.
  EXPECT_EQ(decode_queue(*storage->document("ns"))->size(), 2u);
}

// A text that could never be written is refused when it arrives, so it cannot hold back
// every later write of its namespace.
TEST(UploadQueueSoon, ATextThatCannotBeWrittenIsRefusedAtOnce) {
  auto storage = std::make_shared<MemoryStorage>();
  UploadQueue queue(storage);
  auto item = sample_item("queue_a");
  item.filename = "bad\xff";
  // With Save::Soon too the error comes from upsert itself, and the item must not enter the memory
  // copy.
  for (Save when : {Save::Now, Save::Soon})
    EXPECT_EQ(queue.upsert("ns", item, when).error().kind, UploadErrorKind::Serialization);
  EXPECT_TRUE(queue.load("ns")->empty());
}

}  // namespace
}  // namespace lumora::upload
