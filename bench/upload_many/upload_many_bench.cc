// upload_many_bench: a folder of small files dropped at once into one namespace, through the
// real upload protocol (engine, manager, tasks, the queue in a real desktop cache) to the
// development service over loopback TLS. The same run first uploads a tenth as many files,
// so the large count is compared per file with a baseline measured under the same load.
//
//   upload_many_bench [--small N] [--large M] [--file-kib K]    (default 500, 5000, 4 KiB)
//
// For both counts it prints, per file, the wall time, this process's processor time and the
// bytes this process wrote to disk (/proc/self/io write_bytes); then large / small for each
// of the three. The last line is the worst of the three ratios.

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "bench/upload/upload_clients.h"
#include "upload/testing/upload_test_support.h"

namespace {

using namespace lumora;
using namespace lumora::bench;
namespace fs = std::filesystem;

// Counts the uploads that ended; keeps nothing else, so waiting costs the same per file
// whatever the count.
class EndCounter : public host::EventEmitter {
 public:
  bool emit(std::string_view event, const Json&) override {
    std::lock_guard lock(mutex_);
    if (event == "desktop://upload-complete") ++completed_;
    if (event == "desktop://upload-failed") ++failed_;
    changed_.notify_all();
    return true;
  }
  // False when fewer than `count` ended within `timeout`.
  bool wait_for(int count, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return completed_ + failed_ >= count; });
  }
  int completed() {
    std::lock_guard lock(mutex_);
    return completed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int completed_ = 0, failed_ = 0;
};

std::uint64_t written_bytes() {
  std::ifstream io("/proc/self/io");
  std::string line;
  while (std::getline(io, line))
    if (line.starts_with("write_bytes:")) return std::stoull(line.substr(12));
  throw std::runtime_error("/proc/self/io has no write_bytes");
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct PerFile {
  double wall = 0, cpu = 0, written = 0;
};

PerFile upload_folder(int files, std::uint64_t file_bytes) {
  upload::testing::ScratchFolder scratch;
  DevService service(scratch.path());
  const fs::path folder = scratch.path() / "photos";
  fs::create_directories(folder);
  std::vector<fs::path> paths;
  for (int i = 0; i < files; ++i)
    paths.push_back(upload::testing::write_test_file(folder / ("photo-" + std::to_string(i) + ".jpg"), file_bytes,
                                                     static_cast<std::uint32_t>(i + 1)));
  EndCounter events;
  auto manager = make_manager(service, events, scratch.path() / "cache");

  const std::uint64_t written_before = written_bytes();
  const double cpu_before = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  auto ids = manager->enqueue_files(paths, "/", kKey, "bench");
  if (!ids) throw std::runtime_error("enqueue failed");
  if (!events.wait_for(files, std::chrono::seconds(7200))) throw std::runtime_error("the uploads did not end");
  // Whatever the manager still has to write (the queue it keeps) belongs to this upload:
  // the last reference goes here, on this thread, inside the measurement.
  for (int i = 0; i < 10000 && manager.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  manager.reset();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpu_seconds() - cpu_before;
  const std::uint64_t written = written_bytes() - written_before;

  if (events.completed() != files) throw std::runtime_error("some uploads failed");
  std::size_t stored = 0;
  for (const auto& entry : fs::directory_iterator(service.data() / "files"))
    if (entry.path().extension() == ".json") ++stored;
  if (stored != static_cast<std::size_t>(files)) throw std::runtime_error("the service stored another number of files");

  const double n = files;
  PerFile per_file{wall / n, cpu / n, static_cast<double>(written) / n};
  std::printf("%5d files of %llu KiB: wall %7.2f s  cpu %7.2f s  written %9.1f MiB | per file: wall %7.3f ms  cpu %7.3f ms  "
              "written %9.0f B\n",
              files, static_cast<unsigned long long>(file_bytes / 1024), wall, cpu, static_cast<double>(written) / MiB,
              per_file.wall * 1e3, per_file.cpu * 1e3, per_file.written);
  std::fflush(stdout);
  return per_file;
}

}  // namespace

int main(int argc, char** argv) {
  if (int served = serve_if_asked(argc, argv); served >= 0) return served;
  int small = 500, large = 5000;
  std::uint64_t file_kib = 4;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&] { return i + 1 < argc ? std::strtoull(argv[++i], nullptr, 10) : 0ull; };
    if (arg == "--small") small = static_cast<int>(next());
    else if (arg == "--large") large = static_cast<int>(next());
    else if (arg == "--file-kib") file_kib = next();
    else {
      std::fprintf(stderr, "usage: upload_many_bench [--small N] [--large M] [--file-kib K]\n");
      return 2;
    }
  }
  if (small < 1 || large < 1 || file_kib < 1) return 2;
  signal(SIGPIPE, SIG_IGN);
  try {
    std::printf("one namespace, files enqueued in one call, over loopback TLS to the development service\n");
    const PerFile base = upload_folder(small, file_kib * 1024);
    const PerFile many = upload_folder(large, file_kib * 1024);
    // A per-file figure of zero (nothing written at all) compares as equal.
    auto ratio = [](double ours, double baseline) { return baseline > 0 ? ours / baseline : (ours > 0 ? 1e9 : 1.0); };
    const double wall = ratio(many.wall, base.wall), cpu = ratio(many.cpu, base.cpu),
                 written = ratio(many.written, base.written);
    std::printf("per file, %d / %d files: wall %.3f  cpu %.3f  written %.3f\n", large, small, wall, cpu, written);
    std::printf("worst per-file ratio (goal <= 1.5):\n%.3f\n", std::max({wall, cpu, written}));
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "upload_many_bench: %s\n", failure.what());
    return 1;
  }
  return 0;
}
