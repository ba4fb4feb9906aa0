// The process the upload crash test kills: an upload manager with its queue in a real
// desktop cache, uploading to the development service over loopback TLS.
//   upload_crash_worker <cache folder> <origin> <certificate file> start <file>...
//       queues the files in one call and uploads them until killed (or all ended)
//   upload_crash_worker <cache folder> <origin> <certificate file> resume
//       resumes every queued item, waits for all to end, and ends as the application
//       does, its manager gone
// Prints "queued N" or "resumed N", then "complete C failed F" once all ended.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cache/testing/test_support.h"
#include "upload/cache_queue_storage.h"
#include "upload/setup.h"

namespace {

using namespace lumora;

constexpr const char* kNativeKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kNamespace = "photos";

class EndCounter : public host::EventEmitter {
 public:
  bool emit(std::string_view event, const Json&) override {
    std::lock_guard lock(mutex_);
    if (event == upload::kCompleteEvent) ++completed;
    if (event == upload::kFailedEvent) ++failed;
    changed_.notify_all();
    return true;
  }
  void wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return completed + failed >= count; });
  }
  std::size_t completed = 0, failed = 0;  // under mutex_, or once all ended

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

int run(int argc, char** argv) {
  if (argc < 5) return 2;
  const std::string mode = argv[4];
  std::ifstream cert_file(argv[3]);
  const std::string cert((std::istreambuf_iterator<char>(cert_file)), std::istreambuf_iterator<char>());
  auto store = cache::open_store(argv[1], cache::OpenOptions{cache::testing::fake_protector()});
  if (!store) return 3;
  auto engine = net::HttpEngine::start(upload::upload_client_settings(cert));
  if (!engine) return 3;
  ThreadPool tasks(4), blocking(2);
  EndCounter events;
  upload::UploadManagerOptions options;
  options.protocol.origin = argv[2];
  auto manager = upload::UploadManager::create(std::make_shared<upload::CacheQueueStorage>(*store), *engine, events,
                                               {tasks, blocking}, options);
  std::size_t started = 0;
  if (mode == "start") {
    std::vector<std::filesystem::path> files(argv + 5, argv + argc);
    auto ids = manager->enqueue_files(files, "/Photos", kNativeKey, kNamespace);
    if (!ids) return 4;
    started = ids->size();
    std::printf("queued %zu\n", started);
  } else if (mode == "resume") {
    auto ids = manager->resume_uploads(kNativeKey, kNamespace, std::nullopt);
    if (!ids) return 4;
    started = ids->size();
    std::printf("resumed %zu\n", started);
  } else {
    return 2;
  }
  std::fflush(stdout);
  events.wait_for(started);
  // As the application ends: what the queue still keeps unwritten is written.
  if (!manager->flush_queue()) return 5;
  for (int i = 0; i < 1000 && manager.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  manager.reset();
  std::printf("complete %zu failed %zu\n", events.completed, events.failed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
