// memory_bench: the memory Lumora holds at rest against the bare WebKitGTK window of
// bench/startup, both showing the service's /app in the same private desktop session.
//
//   memory_bench [--rounds R] [--cache-operations N] [--settle T]
//       R: starts of each program, alternated (default 3); N: cache writes and reads of
//       64 KiB for the second figure (default 500); T: seconds left to the page after /app's
//       script was served (default 10).
//
// First figure: the proportional set size (PSS, from /proc/PID/smaps_rollup) summed over
// all processes of each program's group (UI, web, network), once the service has served
// /app's script and ten more seconds passed; medians, lumora / bare window (goal <= 1.1).
//
// Second figure: what N writes and N reads of 64 KiB through the page's cache commands
// (Base64 from the page, decoded, sealed, written; read, opened, encoded) leave in the
// process that runs them, as the UI process runs them: this process's PSS before and after,
// with the store opened and one operation done before the first reading. It runs here, not
// in the product, because no page of /app drives the cache.
//
// The last line is the PSS ratio of the first figure.

#include <malloc.h>

#include <cstdio>
#include <iostream>

#include "bench/idle/at_rest.h"
#include "cache/testing/test_support.h"
#include "commands/rows_cache.h"

using namespace lumora;
using namespace lumora::bench;

namespace {

std::chrono::seconds settle{10};  // after /app's script was served

double own_pss_kib() {
  const std::string rollup = read_text("/proc/self/smaps_rollup");
  auto at = rollup.find("Pss:");
  return at == std::string::npos ? 0 : std::atof(rollup.c_str() + at + 4);
}

GroupUsage at_rest(Session& session, const std::vector<std::string>& argv, const std::string& name) {
  ChildProcess child = start_showing_app(session, argv, name, settle);
  const GroupUsage usage = group_usage(child.pid());
  end_program(child);
  return usage;
}

void cache_figure(int operations) {
  test_support::ScratchFolder scratch;
  auto opened = cache::open_store(scratch.path() / "cache", cache::OpenOptions{cache::testing::fake_protector()});
  if (!opened) die("cannot open the cache: " + opened.error().describe());
  cache::CacheStore& store = **opened;
  Bytes value(64 * 1024);
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i * 131 + 7);
  const std::string base64 = encode_base64(value);
  auto operate = [&](int i) {
    const std::string key = "value-" + std::to_string(i);
    if (!commands::cache_put_binary(store, "bench", key, base64, "application/octet-stream", 3600))
      die("a cache write failed");
    auto read = commands::cache_get_binary(store, "bench", key);
    if (!read) die("a cache read failed");
  };
  operate(-1);
  const double before = own_pss_kib();
  for (int i = 0; i < operations; ++i) operate(i);
  const double after = own_pss_kib();
  ::malloc_trim(0);
  const double trimmed = own_pss_kib();
  std::printf("cache: %d writes and reads of 64 KiB: process PSS %.1f MiB before, %.1f MiB after (+%.1f MiB; "
              "%.1f MiB once the allocator returned free memory)\n",
              operations, before / 1024, after / 1024, (after - before) / 1024, trimmed / 1024);
}

int run(int rounds, int operations) {
  cache_figure(operations);
  Session session;
  session.start_display();
  session.start_session_bus();
  session.start_service();
  session.fill_data_folder();
  const RestPrograms programs = rest_programs(session);
  std::printf("PSS with /app loaded; load average before: %s\n", load_average().c_str());
  std::printf("%-6s %14s %14s %10s %10s\n", "start", "bare MiB", "lumora MiB", "bare procs", "lumora procs");
  std::vector<double> bare_pss, lumora_pss;
  for (int round = 0; round < rounds; ++round) {
    GroupUsage bare, lumora;
    if (round % 2 == 0) {
      bare = at_rest(session, programs.bare, "bare");
      lumora = at_rest(session, programs.lumora, "lumora");
    } else {
      lumora = at_rest(session, programs.lumora, "lumora");
      bare = at_rest(session, programs.bare, "bare");
    }
    std::printf("%-6d %14.1f %14.1f %10d %10d\n", round + 1, bare.pss_kib / 1024, lumora.pss_kib / 1024,
                bare.processes, lumora.processes);
    std::fflush(stdout);
    bare_pss.push_back(bare.pss_kib);
    lumora_pss.push_back(lumora.pss_kib);
  }
  const double ratio = median(lumora_pss) / median(bare_pss);
  std::printf("load average after: %s\n", load_average().c_str());
  std::printf("PSS ratio (lumora / bare window, medians; goal <= 1.1) %.2f\n", ratio);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string_view(argv[1]) == "--serve")
    return serve(argv[2], std::atoi(argv[3]), argv[4], argv[5], argv[6]);
  int rounds = 3, operations = 500;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--cache-operations" && i + 1 < argc) operations = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--settle" && i + 1 < argc) settle = std::chrono::seconds(std::max(0L, std::atol(argv[++i])));
    else {
      std::cerr << "usage: memory_bench [--rounds R] [--cache-operations N] [--settle T]\n";
      return 2;
    }
  }
  try {
    return run(rounds, operations);
  } catch (const std::exception& failure) {
    std::cerr << "memory_bench: " << failure.what() << std::endl;
    return 1;
  }
}
