// Reading an object must stay linear in its member count, whatever a page or a peer puts in
// it: a record of 8 Ki and of 64 Ki distinct members is read by the strict record reader (the
// bridge's calls, the manifest, the service's replies) and by the lenient reader (repeated
// names allowed), CPU time each. The report is the time for 64 Ki members divided by the
// time for 8 Ki, measured in the same run: about 8 when linear, about 64 when every member
// is compared with every other. The last line printed is the strict reader's ratio.

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <malloc.h>

#include "core/json.h"

namespace {

constexpr std::size_t kSmall = 8 * 1024;
constexpr std::size_t kLarge = 64 * 1024;

// Distinct names of one length, so both sizes compare names of the same cost.
std::string object_of(std::size_t members) {
  std::string text = "{";
  char name[32];
  for (std::size_t i = 0; i < members; ++i) {
    std::snprintf(name, sizeof name, "m%07zu", i);
    if (i) text += ',';
    text += '"';
    text += name;
    text += "\":0";
  }
  return text + "}";
}

void read(benchmark::State& state, bool strict, std::size_t members) {
  const std::string text = object_of(members);
  for (auto _ : state) {
    auto value = strict ? lumora::parse_json_record(text) : lumora::parse_json(text);
    if (!value || value->size() != members) state.SkipWithError("the object did not read back whole");
    benchmark::DoNotOptimize(value);
  }
  state.counters["members"] = static_cast<double>(members);
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
      if (run.iterations > 0)
        seconds[run.benchmark_name()] = run.cpu_accumulated_time / static_cast<double>(run.iterations);
  }
  std::map<std::string, double> seconds;
};

std::string name_of(const char* reader, std::size_t members) {
  return std::string(reader) + "/" + std::to_string(members);
}

}  // namespace

int main(int argc, char** argv) {
  // Keep large buffers on the heap: fresh mmap pages per iteration would charge page faults
  // to the large object only and blur the ratio this benchmark is about.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
  const char* readers[] = {"lenient", "strict"};
  for (const char* reader : readers) {
    const bool strict = std::string(reader) == "strict";
    for (std::size_t members : {kSmall, kLarge})
      benchmark::RegisterBenchmark(name_of(reader, members).c_str(), [strict, members](benchmark::State& state) {
        read(state, strict, members);
      })->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  double last = 0;
  std::printf("\n%-10s %14s %14s %8s\n", "reader", "ms 8Ki", "ms 64Ki", "ratio");
  for (const char* reader : readers) {
    const auto small = reporter.seconds.find(name_of(reader, kSmall));
    const auto large = reporter.seconds.find(name_of(reader, kLarge));
    if (small == reporter.seconds.end() || large == reporter.seconds.end()) continue;
    last = large->second / small->second;
    std::printf("%-10s %14.3f %14.3f %8.2f\n", reader, small->second * 1e3, large->second * 1e3, last);
  }
  std::printf("json object read time, 64 Ki / 8 Ki members, strict record reader: %.2f\n", last);
  return 0;
}
