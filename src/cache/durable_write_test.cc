// The upload queue is the only record of resumable uploads, so its cache entry must survive
// a power cut: the payload file is flushed and renamed into a flushed folder before the
// row naming it commits, and the commit itself is flushed. Seen through a preloaded shim
// that records every flush and rename in order (sync_trace_shim.c).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cache/store.h"
#include "cache/testing/test_support.h"
#include "cache/text.h"

namespace lumora::cache {
namespace {

struct TraceLine {
  std::string operation;
  std::string path;
};

class DurableWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = open_store(folder_.path() / "cache", OpenOptions{testing::fake_protector(), &unix_seconds_now}).value();
  }

  // The flushes and renames that one put makes.
  std::vector<TraceLine> trace_of_put(std::string_view key) {
    const auto trace = folder_.path() / ("trace-" + std::to_string(++puts_));
    ::setenv("LUMORA_SYNC_TRACE", trace.c_str(), 1);
    auto put = store_->put_json_entry("ns", key, R"([{"id":"queue_a"}])", 60);
    ::unsetenv("LUMORA_SYNC_TRACE");
    EXPECT_TRUE(put) << key;
    std::vector<TraceLine> lines;
    std::ifstream in(trace);
    for (std::string operation, path; in >> operation >> path;) lines.push_back({operation, path});
    return lines;
  }

  static std::ptrdiff_t first(const std::vector<TraceLine>& lines, std::string_view operation,
                              const std::function<bool(const std::string&)>& path) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].operation == operation && path(lines[i].path)) return static_cast<std::ptrdiff_t>(i);
    return -1;
  }

  testing::ScratchFolder folder_;
  std::shared_ptr<CacheStore> store_;
  int puts_ = 0;
};

bool is_payload_temp(const std::string& path) { return path.ends_with(".tmp"); }
bool is_payload(const std::string& path) { return path.ends_with(".bin"); }
bool is_write_ahead_log(const std::string& path) { return path.ends_with("metadata.sqlite3-wal"); }

TEST_F(DurableWriteTest, TheQueueEntryIsOnDiskBeforeItsRowCommitsAndTheCommitIsFlushed) {
  for (int round = 0; round < 2; ++round) {  // the first write and a replacing one
    auto lines = trace_of_put(kUploadQueueKey);
    ASSERT_FALSE(lines.empty()) << "the trace shim is not preloaded";
    const auto payload_flushed = first(lines, "sync", is_payload_temp);
    const auto renamed = first(lines, "rename", is_payload);
    ASSERT_GE(renamed, 0);
    const auto payload_folder = std::filesystem::path(lines[renamed].path).parent_path().string();
    const auto folder_flushed = first(lines, "sync", [&](const std::string& p) { return p == payload_folder; });
    const auto commit_flushed = first(lines, "sync", is_write_ahead_log);
    EXPECT_GE(payload_flushed, 0) << "payload file flushed";
    EXPECT_LT(payload_flushed, renamed);
    EXPECT_GT(folder_flushed, renamed) << "the rename reaches the disk";
    EXPECT_GT(commit_flushed, folder_flushed) << "the row commits after its file is durable, and is flushed";
  }
}

TEST_F(DurableWriteTest, OrdinaryPageEntriesKeepTheCheaperWrite) {
  auto lines = trace_of_put("drafts");
  ASSERT_GE(first(lines, "rename", is_payload), 0) << "the trace shim is not preloaded";
  EXPECT_EQ(first(lines, "sync", is_payload_temp), -1);
}

}  // namespace
}  // namespace lumora::cache
