#pragma once
// Test doubles and helpers for upload tests: an in-memory queue storage, an event recorder
// that tests can wait on, scratch folders and files with known content.

#if defined(_WIN32)
#include "cache/text.h"
#else
#include <openssl/evp.h>
#include <unistd.h>
#endif

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/testing/scratch_folder.h"
#include "core/thread_pool.h"
#include "host/services.h"
#include "upload/queue.h"

namespace lumora::upload::testing {

class MemoryStorage : public QueueStorage {
 public:
  std::expected<std::optional<std::string>, Failure> read(std::string_view ns) override {
    std::lock_guard lock(mutex);
    ++reads;
    if (fail_reads) return std::unexpected(*fail_reads);
    auto it = documents.find(std::string(ns));
    if (it == documents.end()) return std::nullopt;
    return it->second;
  }
  std::expected<void, Failure> write(std::string_view ns, std::string_view document) override {
    std::lock_guard lock(mutex);
    if (fail_writes) return std::unexpected(Failure::Failed);
    documents[std::string(ns)] = std::string(document);
    ++writes;
    return {};
  }
  void discard(std::string_view ns) override {
    std::lock_guard lock(mutex);
    documents.erase(std::string(ns));
    ++discards;
  }
  std::optional<std::string> document(const std::string& ns) {
    std::lock_guard lock(mutex);
    auto it = documents.find(ns);
    if (it == documents.end()) return std::nullopt;
    return it->second;
  }

  std::mutex mutex;
  std::map<std::string, std::string> documents;
  std::optional<Failure> fail_reads;
  bool fail_writes = false;
  int reads = 0, writes = 0, discards = 0;
};

struct RecordedEvent {
  std::string name;
  Json payload;
};

class RecordingEmitter : public host::EventEmitter {
 public:
  // Told while the lock is held: a waiter that sees the end may destroy the emitter as soon
  // as it returns, which must not happen while this thread still uses the condition.
  bool emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    if (refuse) return false;
    events_.push_back({std::string(event), payload});
    changed_.notify_all();
    return true;
  }
  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<RecordedEvent> for_queue_id(const std::string& id) const {
    std::vector<RecordedEvent> out;
    for (auto& event : events())
      if (event.payload.value("queueId", "") == id) out.push_back(event);
    return out;
  }
  // The complete or failed event of the upload; nullopt after `timeout`.
  std::optional<RecordedEvent> wait_for_end(const std::string& queue_id,
                                            std::chrono::seconds timeout = std::chrono::seconds(120)) {
    std::unique_lock lock(mutex_);
    std::optional<RecordedEvent> found;
    changed_.wait_for(lock, timeout, [&] {
      for (auto& event : events_)
        if (event.payload.value("queueId", "") == queue_id && event.name != "desktop://upload-progress") {
          found = event;
          return true;
        }
      return false;
    });
    return found;
  }

  bool refuse = false;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
};

// The task executor and blocking pool the application would hand over, for one test.
// Declared before the manager that uses them, so they outlive it.
struct TestPools {
  ThreadPool tasks{2};
  ThreadPool blocking{2};
  Executors executors() { return {tasks, blocking}; }
};

using ::lumora::test_support::ScratchFolder;

// A file of `size` bytes whose content depends on `seed`, written in 1 MiB blocks.
inline std::filesystem::path write_test_file(const std::filesystem::path& path, std::uint64_t size,
                                             std::uint32_t seed = 1) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> block(1 << 20);
  std::uint32_t state = seed * 2654435761u + 12345;
  for (std::uint64_t written = 0; written < size;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - written));
    for (std::size_t i = 0; i < n; ++i) {
      state = state * 1664525u + 1013904223u;
      block[i] = static_cast<char>(state >> 24);
    }
    out.write(block.data(), static_cast<std::streamsize>(n));
    written += n;
  }
  return path;
}

inline std::string sha256_of_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "missing";
#if defined(_WIN32)
  // Files of tests under Wine stay small: the whole file at once, through the cache's CNG hash.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return cache::sha256_hex(bytes);
#else
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  std::vector<char> block(1 << 20);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    EVP_DigestUpdate(context, block.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < length; ++i) {
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 15]);
  }
  return hex;
#endif
}

// A path in the form enqueuing stores on this system; no file needs to be there.
#if defined(_WIN32)
inline constexpr const char* kSamplePath = R"(\\?\C:\tmp\file.bin)";
#else
inline constexpr const char* kSamplePath = "/tmp/file.bin";
#endif

inline UploadQueueItem sample_item(std::string id, std::uint64_t size = 100) {
  UploadQueueItem item;
  item.id = std::move(id);
  item.source_path = kSamplePath;
  item.filename = "file.bin";
  item.size = size;
  item.modified_millis = 1700000000123;
  item.folder = "/";
  item.upload_id = "nat_000000000000000000000001";
  return item;
}

}  // namespace lumora::upload::testing
