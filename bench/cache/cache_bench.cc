// Desktop cache against the plainest way to keep the same bytes, measured in the same run:
// one SQLite row (same WAL journal, synchronous NORMAL, one deferred transaction) and one
// file with the bytes as they are, written with the same calls and no flush. A plain
// rewrite of a key writes a new file, commits the row and removes the file it replaced,
// as the store does; rewriting the old file in place is not used, because ext4 flushes a
// truncated-and-rewritten file at close, which would make the baseline many times slower
// than either. The lower bound "write only" (new file and row, old files removed outside
// the timing) is printed beside it for reference.
//
// Batches of the store and of the baseline alternate, so load from other programs falls
// on both; each case reports the median of the per-round ratios.
//
//   cache_bench [rounds] [case] [--busy]
//                                 rounds default 9; case: run only cases whose name contains it;
//                                 --busy: a child process spins on one core for the whole run,
//                                 as another busy program would (its time is not counted)
//   cache_bench --memory          peak memory an 8 MiB JSON put and a 2 MiB binary put add on
//                                 top of the value the caller holds, in copies of the value
//
// Beside each large put, its floor: the baseline plus the work no put can skip, each alone
// on one core (sealing every byte, and for JSON checking every byte), as a ratio to the
// baseline's processor time. A goal below the floor cannot be met by any put that does
// that work on one core.
//
// Goals: 1 KiB JSON put and get within 2x, 2 MiB binary put within 2x, 8 MiB JSON put
// within 3x, for two shapes of JSON: dense records (many small tokens, the slowest to
// check) and mostly text. The last line is the worst ratio against the baseline.

#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cache/crypto.h"
#include "cache/store.h"
#include "cache/text.h"
#include "cache/testing/test_support.h"
#include "commands/rows_cache.h"

using namespace lumora;
using namespace lumora::cache;
// The page commands' bodies: what a put costs on the page's road.
using lumora::commands::cache_put_binary;
using lumora::commands::cache_put_json;
using lumora::commands::kMaxBinaryBytes;
using lumora::commands::kMaxJsonValueBytes;
using Clock = std::chrono::steady_clock;

namespace {

// A JSON document of about `size` bytes shaped like page data: an array of small records.
std::string json_of_size(std::size_t size) {
  std::string text = "[";
  std::mt19937 random(42);
  for (int i = 0; text.size() + 100 < size; ++i) {
    if (i) text += ",";
    text += "{\"id\":" + std::to_string(i) + ",\"name\":\"item " + std::to_string(random() % 100000) +
            "\",\"score\":" + std::to_string(random() % 1000) + ".25,\"tags\":[\"a\",\"b\"],\"ok\":true}";
  }
  text += "]";
  text.insert(text.size() - 1, std::string(size - text.size(), ' '));
  return text;
}

// A JSON document of about `size` bytes that is mostly text: a few fields, one of them a
// long string of words with escapes and accented letters (a cached document or message).
std::string text_json_of_size(std::size_t size) {
  static const char* words[] = {"lorem", "ipsum", "caf\xc3\xa9", "dolor", "sit", "amet\\n", "na\xc3\xafve", "elit"};
  std::string body;
  std::mt19937 random(43);
  while (body.size() + 200 < size) {
    body += words[random() % 8];
    body += ' ';
  }
  std::string text = "{\"title\":\"A long document\",\"tags\":[\"cached\",\"text\"],\"body\":\"" + body + "\"}";
  text.insert(text.size() - 1, std::string(size - text.size(), ' '));
  return text;
}

// The baseline: a row and a file, nothing else.
class PlainStore {
 public:
  explicit PlainStore(const std::filesystem::path& folder) : folder_(folder) {
    std::filesystem::create_directories(folder / "files");
    sqlite3_open((folder / "plain.sqlite3").c_str(), &db_);
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_exec(db_,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                 "CREATE TABLE IF NOT EXISTS t (k TEXT PRIMARY KEY, path TEXT NOT NULL, size INTEGER NOT NULL);",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO t (k, path, size) VALUES (?1, ?2, ?3)", -1, &insert_, nullptr);
    sqlite3_prepare_v2(db_, "SELECT path FROM t WHERE k = ?1", -1, &select_, nullptr);
  }
  ~PlainStore() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(select_);
    sqlite3_close(db_);
  }
  // `replace`: the file the row pointed to before is removed after the commit; otherwise
  // it is left for forget_old_files(), outside any timing.
  void put(const std::string& key, std::span<const std::uint8_t> bytes, bool replace) {
    std::string path = (folder_ / "files" / (key + "-" + std::to_string(++writes_) + ".bin")).string();
    if (!platform::write_file(path, bytes)) std::abort();
    sqlite3_exec(db_, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
    std::string old;
    sqlite3_bind_text(select_, 1, key.c_str(), -1, SQLITE_STATIC);
    if (sqlite3_step(select_) == SQLITE_ROW) old = reinterpret_cast<const char*>(sqlite3_column_text(select_, 0));
    sqlite3_reset(select_);
    sqlite3_bind_text(insert_, 1, key.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert_, 2, path.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert_, 3, static_cast<sqlite3_int64>(bytes.size()));
    if (sqlite3_step(insert_) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert_);
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    if (replace && !old.empty()) ::unlink(old.c_str());
    else if (!old.empty()) stale_.push_back(old);
  }

  void forget_old_files() {
    for (const auto& path : stale_) ::unlink(path.c_str());
    stale_.clear();
  }
  Bytes get(const std::string& key) {
    sqlite3_bind_text(select_, 1, key.c_str(), -1, SQLITE_STATIC);
    if (sqlite3_step(select_) != SQLITE_ROW) std::abort();
    std::string path = reinterpret_cast<const char*>(sqlite3_column_text(select_, 0));
    sqlite3_reset(select_);
    auto bytes = platform::read_file(path);
    if (!bytes) std::abort();
    return std::move(*bytes);
  }

 private:
  std::filesystem::path folder_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  std::uint64_t writes_ = 0;
  std::vector<std::string> stale_;
};

// Processor time of the whole process (every thread, user and kernel), in seconds.
double cpu_seconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// Wall-clock and processor time per operation of one batch.
struct Timing {
  double wall = 0;
  double cpu = 0;
};

Timing timing_for(int operations, const std::function<void(int)>& operation) {
  double cpu_start = cpu_seconds();
  auto start = Clock::now();
  for (int i = 0; i < operations; ++i) operation(i);
  return {std::chrono::duration<double>(Clock::now() - start).count() / operations,
          (cpu_seconds() - cpu_start) / operations};
}

double seconds_for(int operations, const std::function<void(int)>& operation) {
  return timing_for(operations, operation).wall;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Case {
  std::string name;
  double goal;
  int operations;  // per batch
  std::function<void(int)> store;
  std::function<void(int)> baseline;
  std::function<void(int)> write_only;  // empty for reads
  std::function<void(int)> required;    // the per-byte work alone; empty for small values
};

// Seals `bytes` as the store does: in pieces of 256 KiB, each into the same buffer.
void seal_only(std::span<const std::uint8_t> bytes, Bytes& out) {
  static const MasterKey key{};
  const std::uint8_t associated[] = {1};
  auto sealer = PayloadSealer::start(key, associated, bytes.size());
  if (!sealer) std::abort();
  constexpr std::size_t kPiece = 256 * 1024;
  out.resize(kPiece);
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    auto piece = bytes.subspan(at, std::min(kPiece, bytes.size() - at));
    if (!sealer->seal(piece, out.data())) std::abort();
  }
  if (!sealer->finish()) std::abort();
}

// A line of /proc/self/status in KiB, e.g. "VmHWM" (peak resident memory).
long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

// Resident memory a put adds at its peak over what the process held before, in copies of
// the value: the caller's own copy is already resident and not counted.
double extra_copies_of_put(CacheStore& store, std::size_t value_size, const std::function<void()>& put) {
  std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak from the current size
  long before = status_kib("VmRSS");
  put();
  long peak = status_kib("VmHWM");
  (void)store;
  return static_cast<double>(peak - before) * 1024.0 / static_cast<double>(value_size);
}

int measure_memory() {
  // Large blocks straight from the system and back: otherwise a block freed by the
  // warm-up is reused from the heap, already resident, and the peak would not show it.
  mallopt(M_MMAP_THRESHOLD, 64 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024);
  testing::ScratchFolder scratch;
  auto opened = open_store(scratch.path() / "cache", OpenOptions{testing::fake_protector(), &unix_seconds_now});
  if (!opened) return 1;
  CacheStore& store = **opened;
  // Values are built and touched before measuring; each put runs twice so that the
  // store's first-use allocations (statements, page cache of the index) are not counted.
  const std::string json = json_of_size(kMaxJsonValueBytes);
  Bytes binary(kMaxBinaryBytes, 0x5a);
  const std::string base64 = encode_base64(binary);
  for (int i = 0; i < 2; ++i) (void)cache_put_json(store, "bench", "json", json, 3600);
  double json_copies = extra_copies_of_put(store, json.size(), [&] {
    if (!cache_put_json(store, "bench", "json", json, 3600)) std::abort();
  });
  for (int i = 0; i < 2; ++i) (void)cache_put_binary(store, "bench", "bin", base64, "application/octet-stream", 3600);
  double binary_copies = extra_copies_of_put(store, binary.size(), [&] {
    if (!cache_put_binary(store, "bench", "bin", base64, "application/octet-stream", 3600)) std::abort();
  });
  std::printf("8 MiB JSON put: peak %.2f extra copies of the value (plus the caller's own)\n", json_copies);
  std::printf("2 MiB binary put (Base64 from the page, decoded): peak %.2f extra copies of the decoded value "
              "(plus the caller's Base64 text)\n", binary_copies);
  std::printf("peak extra copies %.2f\n", std::max(json_copies, binary_copies));
  return 0;
}

// Another program keeping one core busy: a child that spins until this process ends.
pid_t start_spinning() {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) asm volatile("");
  }
  return pid;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  bool busy = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--busy") busy = true;
    else args.push_back(argv[i]);
  }
  if (!args.empty() && args[0] == "--memory") return measure_memory();
  const int rounds = !args.empty() ? std::max(1, std::atoi(args[0].c_str())) : 9;
  const std::string only = args.size() > 1 ? args[1] : "";
  const pid_t spinner = busy ? start_spinning() : -1;
  std::printf("%s; load average (1 min) at the start %s\n",
              busy ? "one other process spins on a core" : "no process of ours beside the benchmark",
              load_average().c_str());
  testing::ScratchFolder scratch;
  auto opened = open_store(scratch.path() / "cache", OpenOptions{testing::fake_protector(), &unix_seconds_now});
  if (!opened) {
    std::fprintf(stderr, "cannot open the store: %s\n", opened.error().describe().c_str());
    return 1;
  }
  CacheStore& store = **opened;
  PlainStore plain(scratch.path() / "plain");

  constexpr int kKeys = 256;
  const std::string small = json_of_size(1024);
  const std::string large = json_of_size(8 * 1024 * 1024);
  const std::string large_text = text_json_of_size(8 * 1024 * 1024);
  Bytes binary(2 * 1024 * 1024);
  std::mt19937 random(7);
  for (auto& b : binary) b = static_cast<std::uint8_t>(random());
  auto key = [](int i) { return "key-" + std::to_string(i % kKeys); };
  auto check = [](bool ok) {
    if (!ok) std::abort();
  };
  Bytes sealed;

  // Entries for the read case exist in both stores before any timing.
  for (int i = 0; i < kKeys; ++i) {
    check(store.put_json_entry("bench", "read-" + key(i), small, 3600).has_value());
    plain.put("read-" + key(i), as_bytes(small), true);
  }

  std::vector<Case> cases = {
      {"put 1 KiB JSON", 2.0, 400,
       [&](int i) { check(store.put_json_entry("bench", key(i), small, 3600).has_value()); },
       [&](int i) { plain.put(key(i), as_bytes(small), true); },
       [&](int i) { plain.put(key(i), as_bytes(small), false); },
       {}},
      {"get 1 KiB JSON", 2.0, 1000,
       [&](int i) { check(store.get_entry("bench", "read-" + key(i)).value()->size() == small.size()); },
       [&](int i) { check(plain.get("read-" + key(i)).size() == small.size()); },
       {},
       {}},
      {"put 2 MiB binary", 2.0, 12,
       [&](int i) { check(store.put_entry("bench", "bin-" + key(i % 4), binary, "application/octet-stream", 3600).has_value()); },
       [&](int i) { plain.put("bin-" + key(i % 4), binary, true); },
       [&](int i) { plain.put("bin-" + key(i % 4), binary, false); },
       [&](int) { seal_only(binary, sealed); }},
      {"put 8 MiB JSON records", 3.0, 4,
       [&](int i) { check(store.put_json_entry("bench", "big-" + key(i % 2), large, 3600).has_value()); },
       [&](int i) { plain.put("big-" + key(i % 2), as_bytes(large), true); },
       [&](int i) { plain.put("big-" + key(i % 2), as_bytes(large), false); },
       [&](int) {
         check(is_single_json_value(large));
         seal_only(as_bytes(large), sealed);
       }},
      {"put 8 MiB JSON text", 3.0, 4,
       [&](int i) { check(store.put_json_entry("bench", "doc-" + key(i % 2), large_text, 3600).has_value()); },
       [&](int i) { plain.put("doc-" + key(i % 2), as_bytes(large_text), true); },
       [&](int i) { plain.put("doc-" + key(i % 2), as_bytes(large_text), false); },
       [&](int) {
         check(is_single_json_value(large_text));
         seal_only(as_bytes(large_text), sealed);
       }},
  };

  double worst = 0;
  bool all_met = true;
  for (const Case& c : cases) {
    if (c.name.find(only) == std::string::npos) continue;
    // One untimed batch each, so files, rows and caches exist before measuring.
    seconds_for(c.operations, c.store);
    seconds_for(c.operations, c.baseline);
    std::vector<double> ratios, cpu_ratios, floor_ratios, ours, theirs, floors, required_ratios;
    for (int round = 0; round < rounds; ++round) {
      Timing base_timing = timing_for(c.operations, c.baseline);
      Timing mine_timing = timing_for(c.operations, c.store);
      double base = base_timing.wall;
      double mine = mine_timing.wall;
      ours.push_back(mine);
      theirs.push_back(base);
      ratios.push_back(mine / base);
      if (base_timing.cpu > 0) cpu_ratios.push_back(mine_timing.cpu / base_timing.cpu);
      if (c.write_only) {
        double floor = seconds_for(c.operations, c.write_only);
        plain.forget_old_files();
        floors.push_back(floor);
        floor_ratios.push_back(mine / floor);
      }
      if (c.required && base_timing.cpu > 0)
        required_ratios.push_back((base_timing.cpu + timing_for(c.operations, c.required).cpu) / base_timing.cpu);
    }
    double ratio = median(ratios);
    bool met = ratio <= c.goal;
    all_met = all_met && met;
    worst = std::max(worst, ratio);
    std::printf("%-24s store %8.1f us  baseline %8.1f us  ratio %.2f (goal <= %.0fx: %s)", c.name.c_str(),
                median(ours) * 1e6, median(theirs) * 1e6, ratio, c.goal, met ? "met" : "MISSED");
    if (!floors.empty())
      std::printf("  | write only %8.1f us, ratio %.2f", median(floors) * 1e6, median(floor_ratios));
    // Processor time (all threads) is steadier than wall-clock time on a loaded machine,
    // and shows what overlapping work on a second thread costs.
    if (!cpu_ratios.empty()) std::printf("  | cpu ratio %.2f", median(cpu_ratios));
    if (!required_ratios.empty()) std::printf(", floor %.2f", median(required_ratios));
    std::printf("\n");
  }
  if (spinner > 0) {
    ::kill(spinner, SIGKILL);
    ::waitpid(spinner, nullptr, 0);
  }
  std::printf("load average (1 min) at the end %s\n", load_average().c_str());
  std::printf("all goals %s\n", all_met ? "met" : "NOT met");
  std::printf("worst ratio %.2f\n", worst);
  return 0;
}
