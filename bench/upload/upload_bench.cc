// upload_bench: one large file through the real upload protocol (engine, manager, tasks)
// to the development service over loopback TLS, against one `curl` upload of the same file
// to the same service in the same run.
//
//   upload_bench [--mib N] [--rounds R]
//                                      throughput and CPU time (default 1024 MiB, 3 rounds)
//   upload_bench --memory [--files N --file-mib M]
//                                      peak resident memory while N files of M MiB upload
//                                      at once (default 200 x 64)
//
// The last line printed is the throughput ratio (ours / curl's), or the peak memory in MiB.

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "bench/upload/upload_clients.h"
#include "upload/testing/upload_test_support.h"

namespace {

using namespace lumora;
using namespace lumora::bench;
namespace fs = std::filesystem;

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

void print_measure(const char* who, double mb, const Measure& m) {
  std::printf("  %-7s %8.1f MiB/s  wall %6.2f s  cpu %5.2f s (kernel %5.2f s)  minor faults %6ld  service cpu %5.2f s\n",
              who, mb / m.seconds, m.seconds, m.cpu, m.sys, m.minor_faults, m.service_cpu);
}

int throughput(std::uint64_t mib, int rounds) {
  upload::testing::ScratchFolder scratch;
  DevService service(scratch.path());
  auto file = upload::testing::write_test_file(scratch.path() / "bench.bin", mib * MiB, 42);
  const std::uint64_t size = mib * MiB;
  const double mb = static_cast<double>(size) / MiB;

  std::printf("file: %llu MiB over loopback TLS to the development service; curl: one request; lumora: 16 MiB "
              "chunks, up to 4 at once\n",
              static_cast<unsigned long long>(mib));
  // Alternating which client goes first takes the order (page cache, disk write-back) out of
  // the comparison; the medians take out most of what other processes do to a single round.
  std::vector<double> cpu_ratios, seconds_ratios, curl_cpu, our_cpu, curl_seconds, our_seconds;
  for (int round = 0; round < rounds; ++round) {
    Measure curl, ours;
    auto run_curl = [&] { curl = with_service_cpu(service, [&] { return curl_upload(service, file, size, round); }); };
    auto run_ours = [&] { ours = with_service_cpu(service, [&] { return our_upload(service, file, size); }); };
    if (round % 2 == 0) {
      run_curl();
      run_ours();
    } else {
      run_ours();
      run_curl();
    }
    std::printf("round %d:\n", round + 1);
    print_measure("curl", mb, curl);
    print_measure("lumora", mb, ours);
    cpu_ratios.push_back(ours.cpu / curl.cpu);
    seconds_ratios.push_back(curl.seconds / ours.seconds);
    curl_cpu.push_back(curl.cpu);
    our_cpu.push_back(ours.cpu);
    curl_seconds.push_back(curl.seconds);
    our_seconds.push_back(ours.seconds);
  }
  std::printf("medians of %d rounds: curl %.1f MiB/s cpu %.2f s, lumora %.1f MiB/s cpu %.2f s\n", rounds,
              mb / median(curl_seconds), median(curl_cpu), mb / median(our_seconds), median(our_cpu));
  std::printf("cpu time ratio (lumora / curl), median of the rounds' ratios: %.3f\n", median(cpu_ratios));
  std::printf("throughput ratio (lumora / curl), median of the rounds' ratios: %.3f\n", median(seconds_ratios));
  std::printf("%.3f\n", median(seconds_ratios));
  return 0;
}

int memory(int files, std::uint64_t file_mib) {
  upload::testing::ScratchFolder scratch;
  DevService service(scratch.path());
  // One file's bytes, many names: the disk holds one copy, the client sees N files.
  auto original = upload::testing::write_test_file(scratch.path() / "source.bin", file_mib * MiB, 7);
  std::vector<fs::path> paths;
  for (int i = 0; i < files; ++i) {
    auto path = scratch.path() / ("file-" + std::to_string(i) + ".bin");
    fs::create_hard_link(original, path);
    paths.push_back(path);
  }
  upload::testing::RecordingEmitter events;
  auto manager = make_manager(service, events, scratch.path() / "cache");
  long before = peak_rss_kib();
  auto start = std::chrono::steady_clock::now();
  auto ids = manager->enqueue_files(paths, "/", kKey, "bench");
  if (!ids) throw std::runtime_error("enqueue failed");
  int completed = 0;
  for (const auto& id : *ids) {
    auto end = events.wait_for_end(id, std::chrono::seconds(7200));
    if (end && end->name == "desktop://upload-complete") ++completed;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long peak = peak_rss_kib();
  std::printf("%d files of %llu MiB: %d complete in %.1f s\n", files, static_cast<unsigned long long>(file_mib), completed,
              seconds);
  std::printf("chunk buffer budget: %zu x 16 MiB = %zu MiB (peak lent %zu)\n", manager->budget().capacity(),
              manager->budget().capacity() * 16, manager->budget().peak_lent());
  std::printf("peak resident memory: %.1f MiB (before the uploads: %.1f MiB)\n", peak / 1024.0, before / 1024.0);
  std::printf("%.1f\n", peak / 1024.0);
  return completed == files ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (int served = serve_if_asked(argc, argv); served >= 0) return served;
  std::uint64_t mib = 1024;
  bool memory_mode = false;
  int files = 200;
  int rounds = 3;
  std::uint64_t file_mib = 64;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&] { return i + 1 < argc ? std::strtoull(argv[++i], nullptr, 10) : 0ull; };
    if (arg == "--mib") mib = next();
    else if (arg == "--rounds") rounds = static_cast<int>(next());
    else if (arg == "--memory") memory_mode = true;
    else if (arg == "--files") files = static_cast<int>(next());
    else if (arg == "--file-mib") file_mib = next();
    else {
      std::fprintf(stderr, "usage: upload_bench [--mib N] [--rounds R] | --memory [--files N] [--file-mib M]\n");
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  try {
    return memory_mode ? memory(files, file_mib) : throughput(mib, std::max(rounds, 1));
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "upload_bench: %s\n", failure.what());
    return 1;
  }
}
