// Uploads through the real engine to the development service's upload routes over
// loopback TLS: byte-for-byte integrity, the protocol's edge cases with injected faults,
// resumption after a service restart, cancellation and the memory budget.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include <sys/stat.h>

#include "upload/testing/protocol_fault_cases.h"
#include "upload/testing/service_fixture.h"

namespace lumora::upload {
namespace {

using namespace std::chrono_literals;
using testing::ServiceFixture;
using testing::write_test_file;
constexpr std::uint64_t MiB = 1048576;

// Waits double from the unit, so 2 ms gives 2, 4, 8 and 16 ms: a chunk that fails for good costs
// 30 ms of waiting, not the 15 s of the default one-second unit.
UploadManagerOptions fast_retries() {
  UploadManagerOptions options;
  options.protocol.backoff_unit = 2ms;
  return options;
}

// The few-hundred-MiB case; CI keeps it modest unless asked for more.
std::uint64_t large_file_bytes() {
  // A whole number of MiB: 512 gives 536870912 bytes. Unset means 160 MiB, which is ten full
  // chunks.
  const char* mib = std::getenv("LUMORA_UPLOAD_INTEGRITY_MIB");
  return (mib ? std::strtoull(mib, nullptr, 10) : 160) * MiB;
}

TEST(UploadIntegrity, FilesOfEverySizeArriveByteIdentical) {
  ServiceFixture fixture(fast_retries());
  // Sizes around the 16 MiB chunk: one tiny chunk, one exactly full chunk, a full chunk followed
  // by one of a single byte, and a long run of chunks.
  const std::uint64_t sizes[] = {1, 16 * MiB, 16 * MiB + 1, large_file_bytes()};
  std::vector<std::pair<std::string, std::filesystem::path>> uploads;
  for (std::uint64_t size : sizes) {
    // The size is also the seed, so the files differ in content from the first block on and a
    // chunk stored under the wrong upload changes the hash.
    auto path = write_test_file(fixture.scratch() / ("file-" + std::to_string(size)), size, static_cast<std::uint32_t>(size));
    uploads.emplace_back(fixture.enqueue(path), path);
  }
  // Waiting starts only after every file is queued, so the uploads can overlap.
  for (const auto& [id, path] : uploads) {
    auto end = fixture.events().wait_for_end(id);
    ASSERT_TRUE(end) << path;
    ASSERT_EQ(end->name, "desktop://upload-complete") << end->payload.dump();
    EXPECT_EQ(fixture.stored_hash(end->payload["fileId"].get<std::string>()), testing::sha256_of_file(path)) << path;
    auto events = fixture.events().for_queue_id(id);
    // At least the progress event sent while enqueuing, one for the bytes sent, and the end.
    ASSERT_GE(events.size(), 3u);
    // The end event closes the list, so the one before it is the last progress and must report the
    // whole file.
    const auto& last_progress = events[events.size() - 2];
    EXPECT_EQ(last_progress.name, "desktop://upload-progress");
    EXPECT_EQ(last_progress.payload["percent"], 100);
    EXPECT_EQ(last_progress.payload["bytesSent"], std::filesystem::file_size(path));
  }
  // A completed item leaves the queue. load() has to show this as soon as the last end event is
  // out, even if the stored document is written a little later.
  EXPECT_TRUE(fixture.manager().queue().load("ns")->empty());
  EXPECT_EQ(fixture.manager().combined_upload_count(), 0u);
}

TEST(UploadIntegrity, AnEmptyFileFailsWithoutSendingAChunk) {
  ServiceFixture fixture(fast_retries());
  auto path = write_test_file(fixture.scratch() / "empty", 0);
  auto id = fixture.enqueue(path);
  // front() needs an event to be there already: enqueuing sends the first progress before it
  // returns. Zero of zero bytes counts as 100 percent.
  auto first = fixture.events().for_queue_id(id).front();
  EXPECT_EQ(first.payload["percent"], 100);
  EXPECT_EQ(first.payload["bytesSent"], 0);
  auto end = fixture.events().wait_for_end(id);
  ASSERT_TRUE(end);
  ASSERT_EQ(end->name, "desktop://upload-failed") << end->payload.dump();
  // An empty chunk is an Unavailable error, which has no code of its own, so to_failure_reason()
  // answers with its default.
  EXPECT_EQ(end->payload["code"], "upload_failed");
  // Counted by the service itself: it was asked what it holds, and sent nothing.
  EXPECT_EQ(fixture.requests("upload_status"), 1u);
  EXPECT_EQ(fixture.requests("upload_chunk"), 0u);
  auto saved = fixture.manager().queue().load("ns");
  ASSERT_TRUE(saved);
  // Unlike a completed item, a failed one stays in the queue, where a later resume can find it.
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ(saved->front().state, QueueItemState::Failed);
}

// The source changes while its first chunk is with the service; the next read notices.
TEST(UploadIntegrity, AFileChangedMidUploadEndsSourceChangedAndIsNeverAssembled) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> change;
  };
  // The first two cases change the size. Cutting to 20 MiB leaves the first 16 MiB chunk whole and
  // the second one short. The third keeps both size and time.
  const Case cases[] = {
      {"appended to", [](const auto& path) { std::ofstream(path, std::ios::app | std::ios::binary) << "tail"; }},
      {"truncated", [](const auto& path) { std::filesystem::resize_file(path, 20 * MiB); }},
      {"replaced by a rename over it",
       [](const auto& path) {
         // Written beforehand, so the change itself is one quick rename.
         auto other = path.parent_path() / "replacement";
         // Both files are 40 MiB, and this gives them the same modification time too, so comparing
         // size and time is not enough to notice the swap.
         std::filesystem::last_write_time(other, std::filesystem::last_write_time(path));
         std::filesystem::rename(other, path);
       }},
  };
  for (const auto& c : cases) {
    // A fixture for each case: the request count, the assembled files and the queue's first item
    // below then belong to this case alone.
    ServiceFixture fixture(fast_retries());
    // Only the first chunk's reply is held, for 3 s. That is the window in which the file must
    // change; the poll below gives up after 2.5 s.
    fixture.add_fault(R"({"api":"upload_chunk","delay_ms":3000,"count":1})");
    write_test_file(fixture.scratch() / "replacement", 40 * MiB, 77);
    auto path = write_test_file(fixture.scratch() / "edited", 40 * MiB, 5);
    auto id = fixture.enqueue(path);
    // Chunk 0 travels alone; change the file while the service holds its reply.
    for (int i = 0; i < 500 && fixture.requests("upload_chunk") == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(fixture.requests("upload_chunk"), 1u) << c.what;
    c.change(path);
    auto end = fixture.events().wait_for_end(id);
    ASSERT_TRUE(end) << c.what;
    ASSERT_EQ(end->name, "desktop://upload-failed") << c.what << " " << end->payload.dump();
    EXPECT_EQ(end->payload["code"], "source_changed") << c.what;
    EXPECT_EQ(fixture.assembled_files(), 0u) << c.what;
    // SourceChanged and not Failed: the stored state keeps the reason apart from failures that a
    // plain retry could cure.
    EXPECT_EQ(fixture.manager().queue().load("ns")->at(0).state, QueueItemState::SourceChanged) << c.what;
  }
}

TEST(UploadIntegrity, SurvivesBurstsOf503AndDroppedConnections) {
  ServiceFixture fixture(fast_retries());
  // Four failed chunk answers in all: even if every one lands on the same chunk, its four
  // retries see it through, however the three uploads' requests interleave.
  fixture.add_fault(R"({"api":"upload_status","status":503,"count":2})");
  fixture.add_fault(R"({"api":"upload_chunk","status":503,"count":2,"skip":1})");
  fixture.add_fault(R"({"api":"upload_chunk","drop":true,"count":1,"skip":2})");
  fixture.add_fault(R"({"api":"upload_chunk","status":502,"count":1,"skip":3})");
  std::vector<std::pair<std::string, std::filesystem::path>> uploads;
  for (int i = 0; i < 3; ++i) {
    // Each file is three chunks (16 + 16 + a little over or exactly 8 MiB), nine in all, so there
    // are enough requests for the faults to spread over. Size and seed vary with i to keep the
    // contents distinct.
    auto path = write_test_file(fixture.scratch() / ("f" + std::to_string(i)), 40 * MiB + 17 * i, 100 + i);
    uploads.emplace_back(fixture.enqueue(path), path);
  }
  for (const auto& [id, path] : uploads) {
    auto end = fixture.events().wait_for_end(id);
    ASSERT_TRUE(end);
    ASSERT_EQ(end->name, "desktop://upload-complete") << end->payload.dump();
    EXPECT_EQ(fixture.stored_hash(end->payload["fileId"].get<std::string>()), testing::sha256_of_file(path));
  }
}

TEST(UploadIntegrity, ResumesAfterAServiceRestart) {
  ServiceFixture fixture(fast_retries());
  // Slow chunk replies and more chunks than can finish while the service winds down (it
  // lets the requests in progress answer), so the restart lands in the middle.
  auto path = write_test_file(fixture.scratch() / "big", 200 * MiB + 3, 9);
  // 200 MiB + 3 bytes make 13 chunks. The rule belongs to the service, which outlives the server,
  // so the chunks sent after the restart are slow as well.
  fixture.add_fault(R"({"api":"upload_chunk","delay_ms":400,"always":true})");
  auto id = fixture.enqueue(path);
  // Waits up to 10 s for the queue to record two finished chunks, so that there is progress for
  // the resume to build on.
  for (int i = 0; i < 500; ++i) {
    auto items = *fixture.manager().queue().load("ns");
    if (!items.empty() && items[0].completed.size() >= 2) break;
    std::this_thread::sleep_for(20ms);
  }
  // Only the server goes; the service object and its data folder stay, and with them the chunks
  // already received. New connections fail from here on, and once the retries are used up the
  // upload ends as Network.
  fixture.stop_server();
  auto failed = fixture.events().wait_for_end(id);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->payload["code"], "network_error");
  auto saved = fixture.manager().queue().load("ns")->at(0);
  EXPECT_EQ(saved.state, QueueItemState::Failed);
  EXPECT_GE(saved.completed.size(), 2u);
  // The task must be gone before the resume below, because resume_uploads() leaves out items that
  // are still running.
  EXPECT_EQ(fixture.manager().running_tasks(), 0u);

  // The same port again: the manager took its origin when the fixture was built and would not find
  // the server anywhere else.
  fixture.start_server(fixture.port());
  // The resumed upload keeps its queue id, so wait_for_end() would return the old failed event at
  // once. Only events from this index on are searched.
  auto before = fixture.events().events().size();
  auto resumed = fixture.manager().resume_uploads(testing::kNativeKey, "ns", std::nullopt);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(*resumed, std::vector<std::string>{id});
  std::optional<testing::RecordedEvent> end;
  // Polls for up to 60 s. A second failure is not looked for, so it shows up as a missing end.
  for (int i = 0; i < 600 && !end; ++i) {
    auto events = fixture.events().events();
    for (auto k = before; k < events.size(); ++k)
      if (events[k].name == "desktop://upload-complete") end = events[k];
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(end);
  EXPECT_EQ(fixture.stored_hash(end->payload["fileId"].get<std::string>()), testing::sha256_of_file(path));
  EXPECT_TRUE(fixture.manager().queue().load("ns")->empty());
}

// An empty class that only ties the FaultCase parameter to a suite name, as TEST_P requires.
class ProtocolFaults : public ::testing::TestWithParam<testing::FaultCase> {};

TEST_P(ProtocolFaults, EndAsTheServiceAnswers) {
  ServiceFixture fixture(fast_retries());
  testing::expect_end_as_the_service_answers(GetParam(), fixture);
}

// Each case's name becomes part of the test name, so names must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ProtocolFaults, ::testing::ValuesIn(testing::protocol_fault_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Only the fixture's engine is used here; the requests go to a port other than its server's.
TEST(UploadRetries, BackOffDoublesAndNoReplyEndsAsNetwork) {
  ServiceFixture fixture;
  std::mutex mutex;
  std::vector<long> waits;
  ProtocolSettings settings;
  settings.origin = "https://localhost:1";  // nothing listens there
  settings.backoff_unit = 1ms;
  // Called from outside the test's thread, hence the lock around the vector.
  settings.on_backoff = [&](int, std::chrono::milliseconds wait) {
    std::lock_guard lock(mutex);
    waits.push_back(static_cast<long>(wait.count()));
  };
  std::promise<std::expected<std::string, UploadError>> result;
  send_with_retries(fixture.engine(), settings, status_request(settings, testing::kNativeKey, testing::sample_item("q")),
                    net::new_cancel_flag(), [&](auto reply) { result.set_value(std::move(reply)); });
  // Blocks until the final callback has run. The callbacks refer to locals of this test, so it
  // must not return earlier; after this no further wait is recorded either.
  auto reply = result.get_future().get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, UploadErrorKind::Network);
  // Five attempts have four waits between them: 1, 2, 4 and 8 times the 1 ms unit. The last
  // failure is reported without another wait.
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8}));
}

TEST(UploadRetries, CancelDuringTheEightSecondWaitEndsItEarly) {
  ServiceFixture fixture;
  auto cancel = net::new_cancel_flag();
  // The back-off unit stays at its default of one second, so the waits are 1, 2, 4 and 8 s.
  ProtocolSettings settings;
  settings.origin = "https://localhost:1";
  std::promise<void> last_wait_started;
  settings.on_backoff = [&](int attempt, std::chrono::milliseconds) {
    // Attempts count from 0, so 3 is the fourth and longest wait. It comes once, which matters
    // because a promise can be set only once.
    if (attempt == 3) last_wait_started.set_value();
  };
  std::mutex mutex;
  std::vector<std::string> order;
  std::promise<void> both;
  int left = 2;
  // Notes who finishes first. The second caller releases the test, and the lock keeps the order
  // and the countdown consistent between threads.
  auto record = [&](std::string what) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(what));
    if (--left == 0) both.set_value();
  };
  send_with_retries(fixture.engine(), settings, status_request(settings, testing::kNativeKey, testing::sample_item("q")),
                    cancel, [&](auto reply) {
                      record(!reply && reply.error().kind == UploadErrorKind::Cancelled ? "cancelled" : "other");
                    });
  last_wait_started.get_future().wait();  // after 1 + 2 + 4 s of waits
  // Storing the flag wakes nobody, so the waiting side has to look at it by itself, and often
  // enough to beat the marker. The marker has a flag of its own and is not cancelled along with
  // the request.
  cancel->store(true);
  // A one-second marker: the cancelled wait (8 s long) must end before it.
  fixture.engine()->after(1s, net::new_cancel_flag(), [&](bool) { record("marker"); });
  // Waits for both callbacks, not just the first, since each of them still writes to this test's
  // locals.
  both.get_future().wait();
  EXPECT_EQ(order, (std::vector<std::string>{"cancelled", "marker"}));
}

// An event payload's member names in the order they were written.
std::vector<std::string> member_names(const Json& payload) {
  // Relies on Json keeping members in insertion order; a type that sorts its keys would return
  // them alphabetically.
  std::vector<std::string> names;
  for (const auto& [name, value] : payload.items()) names.push_back(name);
  return names;
}

// The recorded modification time, as the client records it: whole milliseconds since 1970.
std::int64_t unix_millis_of(const std::filesystem::path& path) {
  // A file that cannot be examined gives -1, which the caller's check for a positive time catches.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return -1;
  // Nanoseconds are cut, not rounded: 1700000000 s and 123999999 ns give 1700000000123. Rounding
  // up would make an untouched file look changed.
  return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000;
}

TEST(UploadTasks, SourceChangedBySizeOrTimeFailsAndIsSaved) {
  ServiceFixture fixture(fast_retries());
  auto path = write_test_file(fixture.scratch() / "a", 10);

  // The unchanged row shows that the item matches the file as it stands, so each other row
  // fails on its own change alone.
  struct Case {
    const char* what;
    std::function<void(UploadQueueItem&)> change;
    bool completes;
  };
  const Case cases[] = {{"unchanged", [](auto&) {}, true},
                        {"size", [](auto& item) { item.size += 1; }, false},
                        {"time", [](auto& item) { item.modified_millis += 1; }, false}};
  for (const auto& c : cases) {
    // The rows share one fixture, so each needs its own id for wait_for_end() to tell their events
    // apart.
    auto item = testing::sample_item(std::string("queue_changed_") + c.what, 10);
    item.source_path = std::filesystem::canonical(path).string();
    item.modified_millis = unix_millis_of(path);
    ASSERT_GT(item.modified_millis, 0);
    // Applied after the fields were filled from the real file, so a row is off by exactly one byte
    // (11 instead of 10) or one millisecond.
    c.change(item);
    // Put straight into the queue, because enqueue_files() works from the file itself and would
    // leave no mismatch to find.
    ASSERT_TRUE(fixture.manager().queue().upsert("changed", item));
    // Resumes by id: items that failed in earlier rows are still queued in this namespace.
    auto started = fixture.manager().resume_uploads(testing::kNativeKey, "changed", std::vector<std::string>{item.id});
    ASSERT_EQ(started->size(), 1u) << c.what;
    auto end = fixture.events().wait_for_end(item.id);
    ASSERT_TRUE(end) << c.what;
    auto saved = *fixture.manager().queue().load("changed");
    auto it = std::find_if(saved.begin(), saved.end(), [&](auto& s) { return s.id == item.id; });
    if (c.completes) {
      ASSERT_EQ(end->name, "desktop://upload-complete") << end->payload.dump();
      // The comparison is exact, so adding, renaming or reordering a member of the payload fails
      // here. A complete event carries fileId; a failed one has code and message instead.
      EXPECT_EQ(member_names(end->payload), (std::vector<std::string>{"queueId", "uploadId", "name", "fileId"}));
      EXPECT_EQ(end->payload["queueId"], item.id);
      EXPECT_EQ(end->payload["uploadId"], item.upload_id);
      EXPECT_EQ(end->payload["name"], item.filename);
      EXPECT_TRUE(end->payload["fileId"].is_string());
      EXPECT_EQ(it, saved.end());
      int progress = 0;
      for (const auto& event : fixture.events().for_queue_id(item.id)) {
        if (event.name != "desktop://upload-progress") continue;
        ++progress;
        EXPECT_EQ(member_names(event.payload), (std::vector<std::string>{"queueId", "uploadId", "name", "percent",
                                                                         "bytesSent", "totalBytes"}));
        EXPECT_EQ(event.payload["uploadId"], item.upload_id);
        EXPECT_EQ(event.payload["name"], item.filename);
        EXPECT_EQ(event.payload["totalBytes"], item.size);
      }
      EXPECT_GE(progress, 1);
      continue;
    }
    ASSERT_EQ(end->name, "desktop://upload-failed") << end->payload.dump();
    EXPECT_EQ(member_names(end->payload),
              (std::vector<std::string>{"queueId", "uploadId", "name", "code", "message"}));
    EXPECT_EQ(end->payload["queueId"], item.id);
    EXPECT_EQ(end->payload["uploadId"], item.upload_id);
    EXPECT_EQ(end->payload["name"], item.filename);
    EXPECT_EQ(end->payload["code"], "source_changed") << c.what;
    EXPECT_EQ(end->payload["message"], "The source file changed. Select it again to continue.");
    ASSERT_NE(it, saved.end());
    EXPECT_EQ(it->state, QueueItemState::SourceChanged);
  }
}

// Records the exit code instead of ending the test process.
struct RecordingApp : host::AppControl {
  void exit(int code) override { codes.push_back(code); }
  std::vector<int> codes;
};

TEST(UploadTasks, CancelStopsTheTaskRemovesTheItemAndSendsNoEvent) {
  ServiceFixture fixture(fast_retries());
  // 3 MiB is a single chunk, and its reply is held for 5 s, so the upload is still running through
  // all the steps below.
  fixture.add_fault(R"({"api":"upload_chunk","delay_ms":5000,"always":true})");
  auto id = fixture.enqueue(write_test_file(fixture.scratch() / "slow", 3 * MiB));
  for (int i = 0; i < 200 && fixture.requests("upload_chunk") == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fixture.manager().combined_upload_count(), 1u);
  // Already running: resuming does not start it again.
  EXPECT_TRUE(fixture.manager().resume_uploads(testing::kNativeKey, "ns", std::nullopt)->empty());
  EXPECT_EQ(*fixture.manager().cancel_upload(id, std::nullopt), true);
  RecordingApp app;
  // Succeeds only once the cancelled tasks have ended; if they take too long the result is
  // StillStopping. That is why no task may be left right after it.
  ASSERT_TRUE(fixture.manager().cancel_uploads_and_exit(app));
  EXPECT_EQ(app.codes, std::vector<int>{0});
  EXPECT_EQ(fixture.manager().running_tasks(), 0u);
  EXPECT_TRUE(fixture.manager().queue().load("ns")->empty());
  // Checked after the task has ended, so no late complete or failed event can slip past the loop.
  for (const auto& event : fixture.events().for_queue_id(id)) EXPECT_EQ(event.name, "desktop://upload-progress");
}

// A finished request gives its buffer back before the task hears of the reply, so the next
// chunk reuses it instead of taking a fifth buffer from a budget that has room.
TEST(UploadTasks, OneUploadHoldsAtMostFourChunkBuffers) {
  ServiceFixture fixture(fast_retries());
  // Six chunks of 16 MiB, more than the four buffers allowed, so a buffer that came back too late
  // would show in the peak.
  auto path = write_test_file(fixture.scratch() / "six-chunks", 96 * MiB, 61);
  auto id = fixture.enqueue(path);
  auto end = fixture.events().wait_for_end(id);
  ASSERT_TRUE(end);
  ASSERT_EQ(end->name, "desktop://upload-complete");
  EXPECT_LE(fixture.manager().budget().peak_lent(), 4u);
  EXPECT_EQ(fixture.manager().budget().lent(), 0u);
}

TEST(UploadTasks, ManyFilesShareTheMemoryBudget) {
  UploadManagerOptions options = fast_retries();
  // Twelve files of two chunks each compete for three buffers. A buffer that was not given back
  // would soon leave the other uploads waiting for good.
  options.chunk_buffers = 3;
  ServiceFixture fixture(options);
  std::vector<std::pair<std::string, std::filesystem::path>> uploads;
  for (int i = 0; i < 12; ++i) {
    auto path = write_test_file(fixture.scratch() / ("m" + std::to_string(i)), 20 * MiB + i, 300 + i);
    uploads.emplace_back(fixture.enqueue(path), path);
  }
  for (const auto& [id, path] : uploads) {
    auto end = fixture.events().wait_for_end(id);
    ASSERT_TRUE(end);
    ASSERT_EQ(end->name, "desktop://upload-complete");
    EXPECT_EQ(fixture.stored_hash(end->payload["fileId"].get<std::string>()), testing::sha256_of_file(path));
  }
  EXPECT_LE(fixture.manager().budget().peak_lent(), 3u);
  EXPECT_EQ(fixture.manager().budget().lent(), 0u);
}


// Notes when each write of the queue document happened.
struct TimedStorage : testing::MemoryStorage {
  std::expected<void, Failure> write(std::string_view ns, std::string_view document) override {
    // The base method takes the same mutex and lets go of it again. Locking before this call would
    // deadlock, since std::mutex is not recursive.
    auto written = MemoryStorage::write(ns, document);
    std::lock_guard lock(mutex);
    times.push_back(std::chrono::steady_clock::now());
    return written;
  }
  std::vector<std::chrono::steady_clock::time_point> times;  // under `mutex`
};

// Chunks and ends of a folder's worth of files reach the stored queue a few times a second,
// not once each: the document of a queue of thousands is rewritten whole every time.
TEST(UploadQueueWrites, AFolderOfFilesRewritesTheStoredQueueAFewTimesASecondAtMost) {
  auto storage = std::make_shared<TimedStorage>();
  ServiceFixture fixture(fast_retries(), storage);
  std::vector<std::filesystem::path> paths;
  for (int i = 0; i < 80; ++i)
    paths.push_back(write_test_file(fixture.scratch() / ("photo-" + std::to_string(i)), 1024 + i, 900 + i));
  auto ids = fixture.manager().enqueue_files(paths, "/Photos", testing::kNativeKey, "ns");
  ASSERT_TRUE(ids);
  // What enqueuing answered is stored before the answer: the page may forget nothing.
  ASSERT_EQ(decode_queue(*storage->document("ns"))->size(), paths.size());
  // Taken after enqueuing has returned, so its own writes are not counted against the limit below.
  const auto enqueued = std::chrono::steady_clock::now();
  for (const auto& id : *ids) {
    auto end = fixture.events().wait_for_end(id);
    ASSERT_TRUE(end);
    ASSERT_EQ(end->name, "desktop://upload-complete") << end->payload.dump();
  }
  // The last state reaches the store without any further change to carry it.
  for (int i = 0; i < 300 && storage->document("ns") != "[]"; ++i) std::this_thread::sleep_for(10ms);
  // An empty queue is stored as an empty array; the document itself stays.
  EXPECT_EQ(storage->document("ns"), "[]");
  std::lock_guard lock(storage->mutex);
  std::size_t later = 0;
  for (auto time : storage->times) later += time > enqueued;
  // Measured to the last write, not to now, so idle time after it does not loosen the limit.
  const auto took = storage->times.back() - enqueued;
  // One write for each full 200 ms, plus two: if the last write comes 950 ms after enqueuing, 4 +
  // 2 = 6 are allowed. Writing at each of the 80 ends alone would far exceed that.
  EXPECT_LE(later, 2 + static_cast<std::size_t>(took / 200ms)) << "over " << took / 1ms << " ms";
}

}  // namespace
}  // namespace lumora::upload
