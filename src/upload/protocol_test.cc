/*
 * Checks the chunk arithmetic, the reply parsers, the source file checks, the request builders and
 * the mapping of upload errors to event codes. No request is sent: built requests are inspected as
 * values, while the file tests work on real files in a scratch folder. Most tests run a table of
 * cases through one loop and print the failing case's input or label. For the read tests,
 * source_of takes the file's identity first, and each change to the file comes after it.
 */
#include "upload/protocol.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/clock.h"
#include "platform/platform.h"

#include "upload/testing/upload_test_support.h"

namespace lumora::upload {
namespace {

using testing::sample_item;
constexpr std::uint64_t MiB16 = 16777216;

// The expected numbers hold only while sample_item gives its items a chunk_size of 16 MiB.
TEST(ChunkArithmetic, SplitsFilesIntoSixteenMebibyteChunks) {
  struct Case {
    std::uint64_t size;
    std::uint64_t total;
    std::uint64_t last_length;
  };
  // The first row is the empty file, which has one chunk of length 0. In the last row, 2^64 - 1
  // bytes divide into 2^40 - 1 full chunks and a rest one byte short of a full one, so the total
  // is 2^40 = 1099511627776.
  const Case cases[] = {
      {0, 1, 0}, {1, 1, 1}, {MiB16, 1, MiB16}, {MiB16 + 1, 2, 1}, {3 * MiB16, 3, MiB16}, {UINT64_MAX, 1099511627776, MiB16 - 1},
  };
  for (const auto& c : cases) {
    auto item = sample_item("queue_a", c.size);
    EXPECT_EQ(total_chunks(item), c.total) << c.size;
    EXPECT_EQ(chunk_length(item, c.total - 1), c.last_length) << c.size;
    // The index just past the last chunk must give 0. For the largest size this also meets the
    // overflow guard, since 2^40 times 2^24 doesn't fit in 64 bits.
    EXPECT_EQ(chunk_length(item, c.total), 0u) << c.size;
  }
  // Three full chunks and a rest of 5 bytes make four chunks, with indexes 0 to 3.
  auto item = sample_item("queue_a", 3 * MiB16 + 5);
  EXPECT_EQ(chunk_length(item, UINT64_MAX / 2), 0u);  // offset overflows
  item.completed = {1, 3};
  EXPECT_EQ(pending_chunks(item), (std::vector<std::uint64_t>{0, 2}));
  // Chunk 1 counts 16777216 bytes and chunk 3 only the last 5.
  EXPECT_EQ(bytes_sent(item), MiB16 + 5);
  // Index 9 lies beyond the end of the file and must add nothing, so the sum is exactly the size.
  item.completed = {0, 1, 2, 3, 9};
  EXPECT_EQ(bytes_sent(item), item.size);
}

TEST(Replies, StatusReplyIsStrict) {
  struct Case {
    std::string body;
    bool valid;
  };
  // The first row shows what is tolerated: null strings and an unknown key. The repeated
  // "complete" is refused although both values agree, and null is refused for the array and the
  // boolean.
  const Case cases[] = {
      {R"({"received":[0,3],"complete":false,"file_id":null,"error":null,"other":1})", true},
      {R"( {} )", true},
      {R"({"received":null})", false},
      {R"({"complete":null})", false},
      {R"({"received":[-1]})", false},
      {R"({"received":["1"]})", false},
      {R"({"file_id":5})", false},
      {R"({"complete":true,"complete":true})", false},
      {R"([1])", false},
      {R"(not json)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_status_reply(c.body).has_value(), c.valid) << c.body;
  auto reply = parse_status_reply(R"({"received":[0,3],"complete":true,"file_id":"f1","error":"no"})");
  EXPECT_EQ(reply->received, (std::vector<std::uint64_t>{0, 3}));
  EXPECT_TRUE(reply->complete);
  EXPECT_EQ(reply->file_id, "f1");
  EXPECT_EQ(reply->error, "no");
}

TEST(Replies, ChunkReplyFinishedSignalAndFileIdentifier) {
  struct Case {
    std::string body;
    bool finished;
    std::optional<std::string> file_id;
  };
  // Finishing and having an identifier are separate: a "file" with a numeric id, or one that is
  // plain text, finishes the upload but gives no identifier. When both ids are there, the
  // top-level "file_id" wins.
  const Case cases[] = {
      {R"({"status":"partial"})", false, std::nullopt},
      {R"({"status":"Complete"})", false, std::nullopt},
      {R"({"status":"complete"})", true, std::nullopt},
      {R"({"file":null,"file_id":null,"status":null})", false, std::nullopt},
      {R"({"file":{"id":"f2"}})", true, "f2"},
      {R"({"file":{"id":7}})", true, std::nullopt},
      {R"({"file":"text"})", true, std::nullopt},
      {R"({"file_id":"f1","file":{"id":"f2"}})", true, "f1"},
  };
  for (const auto& c : cases) {
    auto reply = parse_chunk_reply(c.body);
    // Stops the test here on a failed parse, because the next lines dereference the reply.
    ASSERT_TRUE(reply) << c.body;
    EXPECT_EQ(reply->finished(), c.finished) << c.body;
    EXPECT_EQ(reply->file_identifier(), c.file_id) << c.body;
  }
  EXPECT_FALSE(parse_chunk_reply(R"({"status":1})"));
  EXPECT_FALSE(parse_chunk_reply(R"({"error":["x"]})"));
}

TEST(CheckSource, NoticesAnyChangeOfSizeOrTime) {
  testing::ScratchFolder scratch;
  auto path = testing::write_test_file(scratch.path() / "a.bin", 1000);
  auto info = platform::file_info(path);
  ASSERT_TRUE(info);
  auto item = sample_item("queue_a", 1000);
  item.source_path = path.string();
  // Uses the same conversion as check_source, so the unchanged item matches to the millisecond.
  item.modified_millis = *millis_since_epoch(info->modified_seconds, info->modified_nanoseconds);
  // The unchanged item has to pass first; otherwise the failures below would prove nothing about
  // the single change each case makes.
  EXPECT_TRUE(check_source(item));

  struct Case {
    const char* what;
    std::function<void(UploadQueueItem&)> change;
    UploadErrorKind kind;
  };
  // The folder case depends on the check for a regular file, which gives SourceChanged whatever
  // size the folder reports.
  const Case cases[] = {
      {"size", [](auto& i) { i.size += 1; }, UploadErrorKind::SourceChanged},
      {"one millisecond", [](auto& i) { i.modified_millis += 1; }, UploadErrorKind::SourceChanged},
      {"missing", [&](auto& i) { i.source_path = (scratch.path() / "gone").string(); }, UploadErrorKind::SourceChanged},
      {"folder", [&](auto& i) { i.source_path = scratch.path().string(); }, UploadErrorKind::SourceChanged},
  };
  for (const auto& c : cases) {
    // Each case changes its own copy, so changes don't add up from one case to the next.
    auto changed = item;
    c.change(changed);
    auto result = check_source(changed);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().kind, c.kind) << c.what;
  }
}

// The source file of an item as its task would find it at the start.
SourceFile source_of(const std::filesystem::path& path) {
  auto item = sample_item("queue_a", std::filesystem::file_size(path));
  item.source_path = path.string();
  // If the file can't be examined, value() throws and the test fails at this point, not later with
  // a misleading result.
  auto info = platform::file_info(path).value();
  item.modified_millis = *millis_since_epoch(info.modified_seconds, info.modified_nanoseconds);
  return check_source(item).value();
}

TEST(ReadChunk, ReadsTheRangeOfTheSameFile) {
  testing::ScratchFolder scratch;
  auto path = testing::write_test_file(scratch.path() / "a.bin", 100, 7);
  const auto source = source_of(path);
  std::vector<std::uint8_t> whole(100), part(10);
  ASSERT_TRUE(read_chunk(source, 0, 100, whole.data(), whole.size()));
  // Offset 90 with length 10 ends exactly at the end of the file, the last range that can be read
  // in full.
  ASSERT_TRUE(read_chunk(source, 90, 10, part.data(), part.size()));
  EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + 90));
  // Only 5 bytes are left at offset 95. The file itself is unchanged, so the error is FileIo and
  // not SourceChanged.
  EXPECT_EQ(read_chunk(source, 95, 10, part.data(), part.size()).error().kind, UploadErrorKind::FileIo);
}

TEST(ReadChunk, AFileChangedSinceTheStartIsNotRead) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> change;
  };
  const Case cases[] = {
      {"appended to", [](const auto& path) { std::ofstream(path, std::ios::app) << "more"; }},
      {"truncated", [](const auto& path) { std::filesystem::resize_file(path, 50); }},
      {"replaced by a rename over it",
       [](const auto& path) {
         // Same size, and the same modification time copied over: only the identity differs.
         auto other = path.parent_path() / "other.bin";
         testing::write_test_file(other, 100, 8);
         std::filesystem::last_write_time(other, std::filesystem::last_write_time(path));
         std::filesystem::rename(other, path);
       }},
      {"rewritten in place, same size",
       [](const auto& path) {
         // Opening for both reading and writing doesn't truncate, so four bytes are overwritten
         // and the size stays 100. The temporary stream is closed at the end of this statement,
         // before the time is set below.
         std::fstream(path, std::ios::in | std::ios::out | std::ios::binary) << "edit";
         // Moves the time by two whole seconds, because the write alone might leave it within the
         // same millisecond, and size and identity give no other sign of the edit.
         std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(2));
       }},
      {"removed", [](const auto& path) { std::filesystem::remove(path); }},
  };
  for (const auto& c : cases) {
    testing::ScratchFolder scratch;
    auto path = testing::write_test_file(scratch.path() / "a.bin", 100, 7);
    // Has to be taken before the change, as it is the state that read_chunk compares against.
    const auto source = source_of(path);
    c.change(path);
    std::vector<std::uint8_t> part(10);
    // The first 10 bytes exist even in the file cut to 50, so a short read can't be the cause: the
    // error must come from the identity check, or from the missing file in the last case.
    auto read = read_chunk(source, 0, 10, part.data(), part.size());
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error().kind, UploadErrorKind::SourceChanged) << c.what;
  }
}

TEST(ReadChunk, NeverReadsMoreThanTheBufferHolds) {
  testing::ScratchFolder scratch;
  auto path = testing::write_test_file(scratch.path() / "a.bin", 100, 7);
  const auto source = source_of(path);
  // The buffer is followed by bytes that must stay as they are.
  std::vector<std::uint8_t> memory(100, 0xAA);
  // The vector really holds 100 bytes but is declared as 40, so a read past the stated capacity
  // would show up in the fill bytes instead of corrupting memory.
  EXPECT_EQ(read_chunk(source, 0, 100, memory.data(), 40).error().kind, UploadErrorKind::FileIo);
  EXPECT_TRUE(std::all_of(memory.begin(), memory.end(), [](std::uint8_t b) { return b == 0xAA; }));
  // A length equal to the capacity is allowed; the bytes from 40 on must still hold the fill
  // value.
  EXPECT_TRUE(read_chunk(source, 0, 40, memory.data(), 40));
  EXPECT_TRUE(std::all_of(memory.begin() + 40, memory.end(), [](std::uint8_t b) { return b == 0xAA; }));
}

TEST(Requests, CarryTheKeyThreeTimesAndTheFieldsInOrder) {
  ProtocolSettings settings;
  settings.origin = "https://example.test";
  const std::string key = "0123456789abcdef0123456789abcdef";
  // One byte more than a full chunk gives two chunks, which makes index 1 the last one and 1 byte
  // long, like the bytes shared below.
  auto item = sample_item("queue_a", MiB16 + 1);
  item.folder = "/Photos";

  auto status = status_request(settings, key, item);
  EXPECT_EQ(status.url, "https://example.test/?api=upload_status");
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers headers{{"Authorization", "Bearer " + key}, {"X-Native-Key", key}, {"X-Requested-With", "XMLHttpRequest"}};
  EXPECT_EQ(status.headers, headers);
  const auto& form = std::get<net::FormBody>(status.body);
  // Guards the two indexed accesses that follow.
  ASSERT_EQ(form.fields.size(), 2u);
  EXPECT_EQ(form.fields[0].name + "=" + form.fields[0].value, "upload_id=" + item.upload_id);
  EXPECT_EQ(form.fields[1].name + "=" + form.fields[1].value, "native_key=" + key);

  auto bytes = net::share_bytes({1});
  auto chunk = chunk_request(settings, key, item, 1, bytes);
  EXPECT_EQ(chunk.url, "https://example.test/?api=upload_chunk");
  EXPECT_EQ(chunk.headers, headers);
  const auto& parts = std::get<net::MultipartBody>(chunk.body).parts;
  std::vector<std::string> seen;
  // Flattens each part to name=value, with a file part showing its filename in angle brackets.
  // Comparing the whole list then checks order, number and values at once; the chunk's bytes are
  // not compared.
  for (const auto& part : parts) seen.push_back(part.name + "=" + (part.file ? "<" + part.filename + ">" : part.value));
  EXPECT_EQ(seen, (std::vector<std::string>{"chunk=<file.bin>", "upload_id=" + item.upload_id, "chunk_index=1",
                                            "total_chunks=2", "filename=file.bin", "folder=/Photos",
                                            "total_size=16777217", "native_key=" + key}));
}

TEST(ErrorMapping, FailedUploadEventsNameTheRightCodes) {
  struct Case {
    UploadError error;
    ErrorCode event;
  };
  // Several kinds share upload_failed, while lost connections, ended sessions, server rejections
  // and changed sources each have a code of their own.
  const Case cases[] = {
      {UploadError::of(UploadErrorKind::Cache), ErrorCode::upload_failed},
      {UploadError::of(UploadErrorKind::Unavailable), ErrorCode::upload_failed},
      {UploadError::of(UploadErrorKind::DropNotRecognised), ErrorCode::upload_failed},
      {UploadError::of(UploadErrorKind::ScopeDenied), ErrorCode::upload_failed},
      {UploadError::of(UploadErrorKind::Network), ErrorCode::network_error},
      {UploadError::of(UploadErrorKind::Unauthorized), ErrorCode::session_expired},
      {UploadError::rejected("Quota full."), ErrorCode::server_error},
      {UploadError::of(UploadErrorKind::SourceChanged), ErrorCode::source_changed},
      {UploadError::of(UploadErrorKind::SourceUnreadable), ErrorCode::upload_failed},
      {UploadError::of(UploadErrorKind::FileIo), ErrorCode::upload_failed},
  };
  for (const auto& c : cases) EXPECT_EQ(to_failure_reason(c.error).code, c.event) << kind_name(c.error.kind);
  // The server's own words must reach the user unchanged, whereas a network failure has a fixed
  // message.
  EXPECT_EQ(to_failure_reason(UploadError::rejected("Quota full.")).message, "Quota full.");
  EXPECT_EQ(to_failure_reason(UploadError::of(UploadErrorKind::Network)).message,
            "Upload paused because the connection was lost. You can resume it.");
}

}  // namespace
}  // namespace lumora::upload
