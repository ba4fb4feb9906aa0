// Desktop cache against a real encrypted peer and against its own floor, measured in the
// same run with the same values.
//
// The peer: SQLCipher keeping each value as a blob in one encrypted database, with the
// store's journal settings (WAL, synchronous NORMAL), keyed with a random raw 256-bit key
// through sqlite3_key (see sqlcipher_peer.h for how it lives beside the store's SQLite).
// Goal: Lumora / SQLCipher <= 1.0, in wall-clock and in processor time.
//
// The floor: the plainest way to keep the same bytes (one SQLite row in the same journal
// settings and one deferred transaction, one file with the bytes as they are, written
// with the same calls and no flush; a rewrite writes a new file, commits the row and
// removes the file it replaced, as the store does) plus the work no put or get can skip,
// each alone on one core: sealing or opening every byte, and for JSON checking every
// byte. Goal: Lumora / floor <= 1.15. Rewriting the plain file in place is not used:
// ext4 flushes a truncated-and-rewritten file at close, which would make the floor many
// times slower than either store.
//
// Batches of the three alternate, so load from other programs falls on all of them; each
// case reports the median of the per-round ratios.
//
//   cache_bench [rounds] [case] [--busy]
//                                 rounds default 9; case: run only cases whose name contains it;
//                                 --busy: a child process spins on one core for the whole run,
//                                 as another busy program would (its time is not counted)
//   cache_bench --memory          peak memory an 8 MiB JSON put and a 2 MiB binary put add on
//                                 top of the value the caller holds, in copies of the value
//
// Cases: 1 KiB JSON put and get, 2 MiB binary put, 8 MiB JSON put for two shapes of JSON:
// dense records (many small tokens, the slowest to check) and mostly text. The last two
// lines are the worst Lumora / SQLCipher and the worst Lumora / floor over all cases.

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
#include "bench/load_average.h"
#include "cache/store.h"
#include "cache/text.h"
#include "cache/testing/test_support.h"
#include "commands/rows_cache.h"
#include "sqlcipher_peer.h"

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
  // The file the row pointed to before is removed after the commit.
  void put(const std::string& key, std::span<const std::uint8_t> bytes) {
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
    if (!old.empty()) ::unlink(old.c_str());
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
  int operations;  // per batch
  std::function<void(int)> store;
  std::function<void(int)> peer;      // SQLCipher
  std::function<void(int)> baseline;  // plain row and file
  std::function<void(int)> required;  // the per-byte work alone
};

// Per-round ratios of one case, reported as medians.
struct Ratios {
  std::vector<double> ours, peer, floor;                    // wall seconds per operation
  std::vector<double> peer_wall, peer_cpu, floor_wall, floor_cpu;

  void add(const Timing& mine, const Timing& cipher, const Timing& plain, const Timing& required) {
    ours.push_back(mine.wall);
    peer.push_back(cipher.wall);
    floor.push_back(plain.wall + required.wall);
    peer_wall.push_back(mine.wall / cipher.wall);
    floor_wall.push_back(mine.wall / (plain.wall + required.wall));
    if (cipher.cpu > 0) peer_cpu.push_back(mine.cpu / cipher.cpu);
    if (plain.cpu + required.cpu > 0) floor_cpu.push_back(mine.cpu / (plain.cpu + required.cpu));
  }
};

// The worst of a kind of ratio, and where it was.
struct Worst {
  double ratio = 0;
  std::string where;
  void consider(double ratio_here, const std::string& case_name, const char* kind) {
    if (ratio_here > ratio) {
      ratio = ratio_here;
      where = case_name + ", " + kind;
    }
  }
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

using bench::load_average;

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
  bench::SqlCipherPeer cipher(scratch.path() / "peer.sqlcipher");
  std::printf("peer: SQLCipher %s (%s)\n", cipher.version().c_str(), LUMORA_SQLCIPHER_LIBRARY);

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
  const std::string json_mime(kJsonMime);
  const std::string binary_mime = "application/octet-stream";
  Bytes sealed;
  const MasterKey open_key{};
  const std::uint8_t binding[] = {1};
  const Bytes sealed_small = seal_payload(open_key, binding, as_bytes(small)).value();

  // Entries for the read case exist in all three before any timing.
  for (int i = 0; i < kKeys; ++i) {
    check(store.put_json_entry("bench", "read-" + key(i), small, 3600).has_value());
    plain.put("read-" + key(i), as_bytes(small));
    cipher.put("read-" + key(i), as_bytes(small), json_mime);
  }
  if (!cipher.file_is_encrypted()) {
    std::fprintf(stderr, "the SQLCipher peer's file is readable without its key: not an encrypted peer\n");
    return 1;
  }

  std::vector<Case> cases = {
      {"put 1 KiB JSON", 400,
       [&](int i) { check(store.put_json_entry("bench", key(i), small, 3600).has_value()); },
       [&](int i) { cipher.put(key(i), as_bytes(small), json_mime); },
       [&](int i) { plain.put(key(i), as_bytes(small)); },
       [&](int) {
         check(is_single_json_value(small));
         seal_only(as_bytes(small), sealed);
       }},
      {"get 1 KiB JSON", 1000,
       [&](int i) { check(store.get_entry("bench", "read-" + key(i)).value()->size() == small.size()); },
       [&](int i) { check(cipher.get("read-" + key(i)).size() == small.size()); },
       [&](int i) { check(plain.get("read-" + key(i)).size() == small.size()); },
       [&](int) { check(open_payload(open_key, binding, sealed_small).has_value()); }},
      {"put 2 MiB binary", 12,
       [&](int i) { check(store.put_entry("bench", "bin-" + key(i % 4), binary, binary_mime, 3600).has_value()); },
       [&](int i) { cipher.put("bin-" + key(i % 4), binary, binary_mime); },
       [&](int i) { plain.put("bin-" + key(i % 4), binary); },
       [&](int) { seal_only(binary, sealed); }},
      {"put 8 MiB JSON records", 4,
       [&](int i) { check(store.put_json_entry("bench", "big-" + key(i % 2), large, 3600).has_value()); },
       [&](int i) { cipher.put("big-" + key(i % 2), as_bytes(large), json_mime); },
       [&](int i) { plain.put("big-" + key(i % 2), as_bytes(large)); },
       [&](int) {
         check(is_single_json_value(large));
         seal_only(as_bytes(large), sealed);
       }},
      {"put 8 MiB JSON text", 4,
       [&](int i) { check(store.put_json_entry("bench", "doc-" + key(i % 2), large_text, 3600).has_value()); },
       [&](int i) { cipher.put("doc-" + key(i % 2), as_bytes(large_text), json_mime); },
       [&](int i) { plain.put("doc-" + key(i % 2), as_bytes(large_text)); },
       [&](int) {
         check(is_single_json_value(large_text));
         seal_only(as_bytes(large_text), sealed);
       }},
  };

  Worst worst_peer, worst_floor;
  for (const Case& c : cases) {
    if (c.name.find(only) == std::string::npos) continue;
    // One untimed batch each, so files, rows and caches exist before measuring.
    seconds_for(c.operations, c.store);
    seconds_for(c.operations, c.peer);
    seconds_for(c.operations, c.baseline);
    Ratios r;
    for (int round = 0; round < rounds; ++round) {
      Timing plain_timing = timing_for(c.operations, c.baseline);
      Timing mine = timing_for(c.operations, c.store);
      Timing peer = timing_for(c.operations, c.peer);
      Timing required = timing_for(c.operations, c.required);
      r.add(mine, peer, plain_timing, required);
    }
    const double peer_wall = median(r.peer_wall), peer_cpu = median(r.peer_cpu);
    const double floor_wall = median(r.floor_wall), floor_cpu = median(r.floor_cpu);
    std::printf("%-24s Lumora %8.1f us | SQLCipher %8.1f us: Lumora/SQLCipher wall %.2f cpu %.2f (goal <= 1.0: %s)"
                " | floor %8.1f us: Lumora/floor wall %.2f cpu %.2f (goal <= 1.15: %s)\n",
                c.name.c_str(), median(r.ours) * 1e6, median(r.peer) * 1e6, peer_wall, peer_cpu,
                std::max(peer_wall, peer_cpu) <= 1.0 ? "met" : "MISSED", median(r.floor) * 1e6, floor_wall,
                floor_cpu, std::max(floor_wall, floor_cpu) <= 1.15 ? "met" : "MISSED");
    worst_peer.consider(peer_wall, c.name, "wall");
    worst_peer.consider(peer_cpu, c.name, "cpu");
    worst_floor.consider(floor_wall, c.name, "wall");
    worst_floor.consider(floor_cpu, c.name, "cpu");
  }
  if (spinner > 0) {
    ::kill(spinner, SIGKILL);
    ::waitpid(spinner, nullptr, 0);
  }
  std::printf("load average (1 min) at the end %s\n", load_average().c_str());
  std::printf("worst Lumora / SQLCipher %.2f (%s; goal <= 1.0)\n", worst_peer.ratio, worst_peer.where.c_str());
  std::printf("worst Lumora / floor %.2f (%s; goal <= 1.15)\n", worst_floor.ratio, worst_floor.where.c_str());
  return 0;
}
