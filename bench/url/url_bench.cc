// Parsing must stay linear in the input length (CPU time, so a busy machine does not skew it). Each shape is parsed at 64 KiB and at 1 MiB;
// the report is the time per byte at 1 MiB divided by the time per byte at 64 KiB, measured
// in the same run (about 1 when linear, about 16 when quadratic). The last line printed is
// the worst shape's ratio.

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <malloc.h>

#include "url/form.h"
#include "url/url.h"

namespace {

constexpr std::size_t kSmall = 64 * 1024;
constexpr std::size_t kLarge = 1024 * 1024;

std::string repeat(std::string_view unit, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out += unit;
  return out;
}

struct Shape {
  const char* name;
  std::function<std::string(std::size_t)> make;
  bool form = false;  // measure form-urlencoded parsing instead of URL parsing
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"percent", [](std::size_t n) { return "https://h/" + repeat("%", n); }},
      {"percent-hex", [](std::size_t n) { return "https://h/" + repeat("%2e", n); }},
      {"slashes", [](std::size_t n) { return "https://h/" + repeat("/", n); }},
      {"backslashes", [](std::size_t n) { return "file:" + repeat("\\", n); }},
      {"dot-segments", [](std::size_t n) { return "https://h/" + repeat("./", n); }},
      {"dotdot-segments", [](std::size_t n) { return "https://h/" + repeat("../", n); }},
      {"down-and-up", [](std::size_t n) { return "https://h/" + repeat("abc/../", n); }},
      {"drive-letters", [](std::size_t n) { return "file:///" + repeat("C:/../", n); }},
      {"at-signs", [](std::size_t n) { return "https://" + repeat("u:p@", n) + "h/"; }},
      {"host-labels", [](std::size_t n) { return "https://" + repeat("a.", n) + "com/"; }},
      {"ipv4-parts", [](std::size_t n) { return "https://" + repeat("0", n) + "1.2/"; }},
      {"ipv6ish", [](std::size_t n) { return "https://[" + repeat("1:", n) + "]/"; }},
      {"port-digits", [](std::size_t n) { return "https://h:" + repeat("0", n) + "8/"; }},
      {"idn-host", [](std::size_t n) { return "https://" + repeat("a\xC3\xA9", n) + "/"; }},
      {"opaque-path", [](std::size_t n) { return "sc:" + repeat("x ", n) + "#"; }},
      {"query", [](std::size_t n) { return "https://h/?" + repeat("a=b&", n); }},
      {"fragment", [](std::size_t n) { return "https://h/#" + repeat("<\xE2\x80\xA0>", n); }},
      {"tabs-and-newlines", [](std::size_t n) { return "https://h/" + repeat("a\t\n", n); }},
      {"form", [](std::size_t n) { return repeat("a+b=%41%zz&", n); }, true},
  };
  return all;
}

void parse_shape(benchmark::State& state, const Shape& shape, std::size_t bytes) {
  const std::string input = shape.make(bytes);
  for (auto _ : state) {
    if (shape.form) {
      benchmark::DoNotOptimize(lumora::parse_form(input));
    } else {
      benchmark::DoNotOptimize(lumora::parse_url(input));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  state.counters["bytes"] = static_cast<double>(input.size());
}

// Collects nanoseconds per byte for every run while printing the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.iterations == 0) continue;
      const double seconds = run.cpu_accumulated_time / static_cast<double>(run.iterations);
      const double bytes = run.counters.at("bytes").value;
      per_byte[run.benchmark_name()] = seconds * 1e9 / bytes;
    }
  }
  std::map<std::string, double> per_byte;
};

}  // namespace

int main(int argc, char** argv) {
  // Keep 1 MiB buffers on the heap: fresh mmap pages per iteration would charge page faults to
  // the large inputs only and hide the algorithmic ratio this benchmark is about.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
  for (const Shape& shape : shapes()) {
    for (std::size_t bytes : {kSmall, kLarge}) {
      const std::string name = std::string(shape.name) + "/" + std::to_string(bytes);
      benchmark::RegisterBenchmark(name.c_str(), [&shape, bytes](benchmark::State& state) {
        parse_shape(state, shape, bytes);
      })->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  double worst = 0;
  std::string worst_shape;
  std::printf("\n%-20s %14s %14s %8s\n", "shape", "ns/B 64KiB", "ns/B 1MiB", "ratio");
  for (const Shape& shape : shapes()) {
    const auto small = reporter.per_byte.find(std::string(shape.name) + "/" + std::to_string(kSmall));
    const auto large = reporter.per_byte.find(std::string(shape.name) + "/" + std::to_string(kLarge));
    if (small == reporter.per_byte.end() || large == reporter.per_byte.end()) continue;
    const double ratio = large->second / small->second;
    std::printf("%-20s %14.3f %14.3f %8.2f\n", shape.name, small->second, large->second, ratio);
    if (ratio > worst) {
      worst = ratio;
      worst_shape = shape.name;
    }
  }
  std::printf("url parse time per byte, 1 MiB / 64 KiB, worst shape (%s): %.2f\n", worst_shape.c_str(), worst);
  return 0;
}
