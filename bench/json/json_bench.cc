// Reading an object must stay linear in its member count, whatever a page or a peer puts in
// it: a record of 8 Ki and of 64 Ki distinct members is read by the strict record reader (the
// bridge's calls, the manifest, the service's replies) and by the lenient reader (repeated
// names allowed), CPU time each. The report is the time for 64 Ki members divided by the
// time for 8 Ki, measured in the same run: about 8 when linear, about 64 when every member
// is compared with every other. Then 20 k member names made to share one std::hash value
// (anyone can make them: the hash's steps can be undone) against 20 k names of the same
// length that nobody chose, strict reader: about 1 when the names' table is keyed, hundreds
// when it probes over an unkeyed hash. The last line printed is that ratio.

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <malloc.h>

#include "core/json.h"
#include "core/testing/colliding_names.h"

namespace {

constexpr std::size_t kSmall = 8 * 1024;
constexpr std::size_t kLarge = 64 * 1024;
constexpr std::size_t kChosen = 20'000;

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

std::string object_of(const std::vector<std::string>& names) {
  std::string text = "{";
  for (const std::string& name : names) text += (text.size() > 1 ? ",\"" : "\"") + name + "\":0";
  return text + "}";
}

// Distinct 16-byte names, as long as the chosen ones.
std::vector<std::string> ordinary_names(std::size_t count) {
  std::vector<std::string> names;
  char name[32];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, "ordinary%08zu", i);
    names.emplace_back(name);
  }
  return names;
}

void read_text(benchmark::State& state, bool strict, const std::string& text, std::size_t members) {
  for (auto _ : state) {
    auto value = strict ? lumora::parse_json_record(text) : lumora::parse_json(text);
    if (!value || value->size() != members) state.SkipWithError("the object did not read back whole");
    benchmark::DoNotOptimize(value);
  }
  state.counters["members"] = static_cast<double>(members);
}

void read(benchmark::State& state, bool strict, std::size_t members) {
  read_text(state, strict, object_of(members), members);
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
  const std::string chosen = object_of(lumora::testing::names_with_one_std_hash(kChosen));
  const std::string ordinary = object_of(ordinary_names(kChosen));
  benchmark::RegisterBenchmark("strict/ordinary names/20k", [&ordinary](benchmark::State& state) {
    read_text(state, true, ordinary, kChosen);
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("strict/names sharing one std::hash/20k", [&chosen](benchmark::State& state) {
    read_text(state, true, chosen, kChosen);
  })->Unit(benchmark::kMillisecond);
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
  const auto with_ordinary = reporter.seconds.find("strict/ordinary names/20k");
  const auto with_chosen = reporter.seconds.find("strict/names sharing one std::hash/20k");
  if (with_ordinary != reporter.seconds.end() && with_chosen != reporter.seconds.end())
    std::printf("json object read time, 20 k names sharing one std::hash / 20 k ordinary names (goal <= 2): %.2f\n",
                with_chosen->second / with_ordinary->second);
  return 0;
}
