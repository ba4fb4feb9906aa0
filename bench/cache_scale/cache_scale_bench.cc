// What the cache's page commands cost as the cache grows: stores of 1 k, 100 k and 1 M
// entries, each filled to its 1 GiB limit, measured in the same run with the same calls.
//
// The stores are filled directly: their rows go in through SQL in one transaction, as
// the store itself would have written them over time (random hashes, payload paths of the
// store's own form, last-access times spread over the past day with ties, one namespace
// holding them all, which is the worst case for that namespace's stats). Only the payload
// files a measured command touches are real: the entries read are put through the store,
// and the oldest rows, which the puts evict, get a file each so that eviction removes a
// real file. A million 1 KiB files would only measure how long the file system takes to
// create them, and no command here opens a file it did not write or evict.
//
// Batches of the three sizes alternate, so load from other programs falls on all of them;
// each reports the median per-operation time over the rounds.
//
//   cache_scale_bench [rounds] [sizes...]   rounds default 5; sizes default 1000 100000 1000000
//
// Goal: every command on the largest store within 1.5x its cost on the smallest. The last
// line is the worst largest / smallest ratio.

#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/load_average.h"
#include "cache/store.h"
#include "cache/text.h"
#include "cache/testing/test_support.h"
#include "commands/rows_cache.h"
#include "core/clock.h"
#include "platform/platform.h"

using namespace lumora;
using namespace lumora::cache;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kNamespace = "bench";
constexpr int kReadKeys = 64;
// Rows at the old end get a real file: more than every put of the run can evict.
constexpr std::int64_t kEvictableFiles = 4000;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(1);
  }
}

std::string hex_of(std::mt19937_64& random, int digits) {
  static const char* kHex = "0123456789abcdef";
  std::string text(static_cast<std::size_t>(digits), '0');
  for (int i = 0; i < digits; i += 16) {
    std::uint64_t word = random();
    for (int j = 0; j < 16 && i + j < digits; ++j, word >>= 4) text[static_cast<std::size_t>(i + j)] = kHex[word & 15];
  }
  return text;
}

using bench::load_average;

// Writes `count` rows of the bench namespace summing to the byte limit, oldest first.
void fill(const std::filesystem::path& cache_folder, std::int64_t count, std::int64_t now) {
  sqlite3* db = nullptr;
  check(sqlite3_open((cache_folder / "metadata.sqlite3").c_str(), &db) == SQLITE_OK, "open the index to fill it");
  check(sqlite3_exec(db, "PRAGMA cache_size=-262144; BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK, "begin the fill");
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO cache_entries (namespace_hash, key_hash, payload_path, mime, size,"
                           " expires_at, last_accessed) VALUES (?1, ?2, ?3, 'application/json', ?4, ?5, ?6)",
                           -1, &insert, nullptr) == SQLITE_OK,
        "prepare the fill");
  const std::string ns_hash = sha256_hex(kNamespace);
  const std::int64_t each = static_cast<std::int64_t>(kCacheByteLimit) / count;
  const std::int64_t rest = static_cast<std::int64_t>(kCacheByteLimit) % count;
  std::mt19937_64 random(static_cast<std::uint64_t>(count));
  const std::string old_file(1053, 'x');
  for (std::int64_t i = 0; i < count; ++i) {
    const std::string digest = hex_of(random, 64);
    const std::string folder = "payloads/" + digest.substr(0, 2) + "/" + digest.substr(2, 2);
    const std::string path = folder + "/" + digest + "-" + hex_of(random, 16) + ".bin";
    if (i < kEvictableFiles) {
      std::filesystem::create_directories(cache_folder / folder);
      std::ofstream(cache_folder / path, std::ios::binary) << old_file;
    }
    const std::string key_hash = hex_of(random, 64);
    sqlite3_bind_text(insert, 1, ns_hash.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, key_hash.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 4, each + (i < rest ? 1 : 0));
    sqlite3_bind_int64(insert, 5, now + 30 * 86400);
    sqlite3_bind_int64(insert, 6, now - 86400 + i * 86400 / count);
    check(sqlite3_step(insert) == SQLITE_DONE, "insert a row");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "commit the fill");
  sqlite3_close(db);
}

struct Scale {
  std::int64_t entries = 0;
  std::unique_ptr<testing::ScratchFolder> scratch;
  std::shared_ptr<CacheStore> store;
  double open_seconds = 0;
  std::vector<double> put, get, stats;
  int puts = 0;
};

// Per-operation wall time of a batch: `operation` runs until `budget` has passed or
// `most` operations are done, whichever comes first (a slow store still gets a few).
double per_operation(double budget, int most, const std::function<void(int)>& operation) {
  auto start = Clock::now();
  int done = 0;
  double elapsed = 0;
  while (done < most && (done < 3 || elapsed < budget)) {
    operation(done++);
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  }
  return elapsed / done;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<std::int64_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::atoll(argv[i]));
  if (sizes.empty()) sizes = {1000, 100000, 1000000};
  std::printf("load average (1 min) at the start %s\n", load_average().c_str());

  const std::string value = "{\"v\":\"" + std::string(1024 - 9, 'a') + "\"}";
  const auto now = static_cast<std::int64_t>(unix_seconds_now().value());
  std::vector<Scale> scales;
  for (std::int64_t entries : sizes) {
    Scale scale;
    scale.entries = entries;
    scale.scratch = std::make_unique<testing::ScratchFolder>("lumora-cache-scale");
    const auto folder = scale.scratch->path() / "cache";
    OpenOptions options{testing::fake_protector(), &unix_seconds_now};
    check(open_store(folder, options).has_value(), "create the store");
    auto fill_start = Clock::now();
    fill(folder, entries, now);
    double fill_seconds = std::chrono::duration<double>(Clock::now() - fill_start).count();
    auto open_start = Clock::now();
    auto opened = open_store(folder, options);
    scale.open_seconds = std::chrono::duration<double>(Clock::now() - open_start).count();
    check(opened.has_value(), "open the filled store");
    scale.store = *opened;
    for (int i = 0; i < kReadKeys; ++i)
      check(commands::cache_put_json(*scale.store, kNamespace, "read-" + std::to_string(i), value, 3600).has_value(),
            "put an entry to read");
    std::printf("%8lld entries: filled in %.1f s, store opened in %.3f s\n", static_cast<long long>(entries),
                fill_seconds, scale.open_seconds);
    std::fflush(stdout);
    scales.push_back(std::move(scale));
  }

  for (int round = 0; round < rounds; ++round) {
    for (Scale& scale : scales) {
      CacheStore& store = *scale.store;
      scale.put.push_back(per_operation(0.3, 200, [&](int) {
        check(commands::cache_put_json(store, kNamespace, "put-" + std::to_string(scale.puts++), value, 3600).has_value(),
              "put");
      }));
      scale.get.push_back(per_operation(0.3, 2000, [&](int i) {
        check(commands::cache_get_json(store, kNamespace, "read-" + std::to_string(i % kReadKeys)).has_value(), "get");
      }));
      scale.stats.push_back(per_operation(0.3, 2000, [&](int) {
        check(commands::cache_stats(store, kNamespace).has_value(), "stats");
      }));
    }
  }

  const Scale& first = scales.front();
  const Scale& last = scales.back();
  double worst = 0;
  for (const Scale& scale : scales)
    std::printf("%8lld entries: put %9.1f us  get %9.1f us  stats %9.1f us  (open %.3f s)\n",
                static_cast<long long>(scale.entries), median(scale.put) * 1e6, median(scale.get) * 1e6,
                median(scale.stats) * 1e6, scale.open_seconds);
  struct Named {
    const char* name;
    double ratio;
  } ratios[] = {{"put", median(last.put) / median(first.put)},
                {"get", median(last.get) / median(first.get)},
                {"stats", median(last.stats) / median(first.stats)}};
  for (const Named& r : ratios) {
    std::printf("%-5s %lld / %lld entries: %.2f (goal <= 1.5: %s)\n", r.name, static_cast<long long>(last.entries),
                static_cast<long long>(first.entries), r.ratio, r.ratio <= 1.5 ? "met" : "MISSED");
    worst = std::max(worst, r.ratio);
  }
  std::printf("load average (1 min) at the end %s\n", load_average().c_str());
  std::printf("worst ratio %lld / %lld entries %.2f\n", static_cast<long long>(last.entries),
              static_cast<long long>(first.entries), worst);
  return 0;
}
