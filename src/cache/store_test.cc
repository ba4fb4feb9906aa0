/*
 * Exercises the cache store against a real folder on disk: values go in through the store's own
 * calls, and results are checked through its answers, through a second raw connection to the
 * index, and through a listing of the payload files. Most cases share a fixture with a store, a
 * settable clock and a scratch folder, and many damage the index or the files directly before
 * calling the store again. The raw connection also writes sizes and access times, so a full cache
 * and a given eviction order cost only a few small files. Order matters in many cases, because a
 * read can refresh an entry's access time or remove the entry.
 */
#include "cache/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <thread>

#include "cache/text.h"
#include "cache/testing/raw_index.h"
#include "cache/testing/store_fixture.h"
#include "cache/testing/test_support.h"

namespace lumora::cache {
namespace {

using testing::ManualClock;
using testing::ScratchFolder;

// Copies exactly the view's length, so no terminator is added and any NUL inside is kept.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

using testing::RawIndex;

// Lists every regular file below "payloads" whatever its extension, so a temporary file left by a
// failed write shows up in the counts too. A folder not yet created gives an empty list.
std::vector<std::filesystem::path> payload_files(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  if (!std::filesystem::exists(folder / "payloads")) return files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder / "payloads"))
    if (e.is_regular_file()) files.push_back(e.path());
  // Directory iteration has no fixed order; sorting lets two listings be compared with ==.
  std::sort(files.begin(), files.end());
  return files;
}

class StoreTest : public testing::StoreFixture {
 protected:
  // Gives nullopt both for a miss and for an error, but an error also fails the test, so a nullopt
  // result that passes means a real miss.
  std::optional<Bytes> get(std::string_view ns, std::string_view key) {
    auto got = store_->get_entry(ns, key);
    EXPECT_TRUE(got) << got.error().describe();
    return got ? *got : std::nullopt;
  }
  // ASSERT_TRUE returns from this helper only: after a failed put the calling test is marked
  // failed but runs on.
  void put(std::string_view ns, std::string_view key, std::string_view value, std::int64_t ttl = 60) {
    auto done = store_->put_entry(ns, key, bytes(value), "text/plain", ttl);
    ASSERT_TRUE(done) << done.error().describe();
  }
  // Begins with a space so it can be appended straight to a statement. Rows hold hashes, so both
  // names are hashed here, and hex digits need no SQL quoting.
  std::string where(std::string_view ns, std::string_view key) {
    return " WHERE namespace_hash = '" + sha256_hex(ns) + "' AND key_hash = '" + sha256_hex(key) + "'";
  }
};

TEST_F(StoreTest, OpenAppliesTheSchemaAndDatabaseSettings) {
  RawIndex index(folder_.path());
  // WAL mode is recorded in the database file, so a second connection reports what the store set.
  EXPECT_EQ(index.one("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(index.one("SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_table_info('cache_entries'))"),
            "namespace_hash,key_hash,payload_path,mime,size,expires_at,last_accessed");
  // The name filter leaves out the automatic index SQLite makes for the table, whose name starts
  // with "sqlite_autoindex_".
  EXPECT_EQ(index.one("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'index' "
                      "AND name LIKE 'cache_entries_%' ORDER BY name)"),
            "cache_entries_eviction,cache_entries_expiry,cache_entries_lru,cache_entries_payload");
  // Opening again over existing data is fine and keeps the key.
  put("ns", "k", "v");
  // Reading "v" back needs the same master key as before; a newly made key could not open the
  // payload, and the read would end in Crypto.
  reopen();
  EXPECT_EQ(get("ns", "k"), bytes("v"));
}

TEST_F(StoreTest, NamespaceIsCheckedBeforeKeyOnEveryOperation) {
  struct Case {
    std::string ns, key;
    CacheErrorKind expected;
  };
  // The first case has both names blank and must answer MissingNamespace, which pins the order of
  // the checks. The second namespace is U+3000, an ideographic space, and a tab, so blank covers
  // more than ASCII. The denied keys vary in case and in where the denied word stands.
  std::vector<Case> cases = {
      {"   ", "", CacheErrorKind::MissingNamespace},
      {"\xe3\x80\x80\t", "fine", CacheErrorKind::MissingNamespace},
      {"ns", "", CacheErrorKind::ForbiddenKey},
      {"ns", " \t ", CacheErrorKind::ForbiddenKey},
      {"ns", "user/Payment-info", CacheErrorKind::ForbiddenKey},
      {"ns", "x-SESSION-TOKEN", CacheErrorKind::ForbiddenKey},
      {"ns", "/media?api=drm_license&id=1", CacheErrorKind::ForbiddenKey},
      {"ns", "Drm:Decrypted/movie", CacheErrorKind::ForbiddenKey},
  };
  for (const Case& c : cases) {
    auto put = store_->put_entry(c.ns, c.key, bytes("x"), "text/plain", 60);
    auto json = store_->put_json_entry(c.ns, c.key, "{}", 60);
    auto got = store_->get_entry(c.ns, c.key);
    auto deleted = store_->delete_entry(c.ns, c.key);
    // All four must have failed before the loop below runs, since reading error() of a successful
    // std::expected is undefined.
    ASSERT_FALSE(put || json || got || deleted) << c.ns << "/" << c.key;
    for (CacheErrorKind kind : {put.error().kind, json.error().kind, got.error().kind, deleted.error().kind})
      EXPECT_EQ(kind, c.expected) << "'" << c.ns << "' / '" << c.key << "'";
  }
  EXPECT_TRUE(payload_files(folder_.path()).empty()) << "refused writes leave no file";
  EXPECT_EQ(store_->clear_namespace(" ").error().kind, CacheErrorKind::MissingNamespace);
  EXPECT_EQ(store_->namespace_stats("").error().kind, CacheErrorKind::MissingNamespace);
  // Near misses are ordinary keys.
  put("ns", "paymen", "1");
  // One character decides: "session-token" is refused above whatever its case, while the
  // underscore form is an ordinary key.
  put("ns", "session_token", "2");
  EXPECT_EQ(get("ns", "session_token"), bytes("2"));
}

// Case and leading spaces count: "Key" and "key", or "Space" and " Space", hash differently and so
// are separate entries. The key of 100000 characters takes the same 64 hex digits in the index as
// any other.
TEST_F(StoreTest, NamesAreHashedAsGivenAndNeverStoredInTheClear) {
  std::string long_key(100000, 'k');
  put("Space", "Key", "upper");
  put("Space", "key", "lower");
  put(" Space", "Key", "padded namespace");
  put("Space", long_key, "long");
  EXPECT_EQ(get("Space", "Key"), bytes("upper"));
  EXPECT_EQ(get("Space", "key"), bytes("lower"));
  EXPECT_EQ(get(" Space", "Key"), bytes("padded namespace"));
  EXPECT_EQ(get("Space", long_key), bytes("long"));

  RawIndex index(folder_.path());
  EXPECT_EQ(index.one("SELECT key_hash FROM cache_entries" + where("Space", long_key)), sha256_hex(long_key));
  EXPECT_EQ(index.one("SELECT count(*) FROM cache_entries WHERE length(namespace_hash) != 64 OR "
                      "length(key_hash) != 64"),
            "0");
  // Neither the names nor the values appear anywhere on disk.
  store_.reset();
  std::string all;
  // Walks the whole cache folder, so the index and the key file are searched along with the
  // payloads.
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder_.path())) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), {});
  }
  for (std::string_view secret : {"Space", "upper", "padded namespace"})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

TEST_F(StoreTest, RewritingAnEntryLeavesOneRowAndOnlyTheNewFile) {
  put("ns", "k", "first value");
  auto first = payload_files(folder_.path());
  ASSERT_EQ(first.size(), 1u);
  put("ns", "k", "second, longer value");
  auto second = payload_files(folder_.path());
  ASSERT_EQ(second.size(), 1u);
  // A new file name for each write means the old payload is not overwritten in place; it stays
  // whole until the new row has committed.
  EXPECT_NE(first[0], second[0]);
  RawIndex index(folder_.path());
  auto rows = index.rows("SELECT payload_path, size, mime FROM cache_entries");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(folder_.path() / rows[0][0], second[0]);
  // The size column counts the sealed file, not the plaintext: 20 characters here plus 29 of
  // overhead make 49.
  EXPECT_EQ(std::stoull(rows[0][1]), std::filesystem::file_size(second[0]));
  EXPECT_EQ(std::stoull(rows[0][1]), std::string("second, longer value").size() + kPayloadOverhead);
  // The file name is the digest of the binding, then a fresh suffix.
  std::string digest = sha256_hex(sha256_hex("ns") + ":" + sha256_hex("k"));
  EXPECT_TRUE(rows[0][0].starts_with("payloads/" + digest.substr(0, 2) + "/" + digest.substr(2, 2) + "/" +
                                     digest + "-"))
      << rows[0][0];
  EXPECT_TRUE(rows[0][0].ends_with(".bin"));
  // 15 is "payloads/" (9) plus two folder levels of two digits and a slash (3 each); then come 64
  // digest digits, a hyphen, 16 suffix digits and ".bin", 100 characters in all.
  EXPECT_EQ(rows[0][0].size(), 15u + 64 + 1 + 16 + 4) << "16 hex digits of suffix";
  EXPECT_EQ(get("ns", "k"), bytes("second, longer value"));
}

TEST_F(StoreTest, ExpiryAndLastAccessFollowTheClock) {
  // Written at 1000 with a lifetime of 10, the entry expires at 1010, so 1009 is the last second
  // at which it can be read.
  clock_.set(1000);
  put("ns", "k", "v", 10);
  RawIndex index(folder_.path());
  EXPECT_EQ(index.one("SELECT expires_at || ',' || last_accessed FROM cache_entries"), "1010,1000");
  clock_.set(1009);
  EXPECT_EQ(get("ns", "k"), bytes("v"));
  EXPECT_EQ(index.one("SELECT last_accessed FROM cache_entries"), "1009");
  clock_.set(1010);  // expires_at == now: gone
  EXPECT_EQ(get("ns", "k"), std::nullopt);
  // No prune has run: the read itself removed the expired row and its file.
  EXPECT_EQ(index.one("SELECT count(*) FROM cache_entries"), "0");
  EXPECT_TRUE(payload_files(folder_.path()).empty());
}

TEST_F(StoreTest, LifetimesOutOfRangeAreRefusedBeforeAnythingIsWritten) {
  clock_.set(1000);
  EXPECT_EQ(store_->put_entry("ns", "k", bytes("v"), "m", -1).error().kind, CacheErrorKind::InvalidMetadata);
  // With the clock at 1000, max - 999 would expire at max + 1, one past what a signed 64-bit
  // integer holds. The next lifetime, max - 1000, lands exactly on max and is accepted.
  EXPECT_EQ(store_->put_entry("ns", "k", bytes("v"), "m", std::numeric_limits<std::int64_t>::max() - 999)
                .error().kind,
            CacheErrorKind::InvalidMetadata);
  EXPECT_TRUE(store_->put_entry("ns", "k", bytes("v"), "m", std::numeric_limits<std::int64_t>::max() - 1000));
  // The one file belongs to the accepted write; the two refused ones left nothing.
  EXPECT_EQ(payload_files(folder_.path()).size(), 1u);
  // Without a valid current time neither expiry nor eviction can be decided, so the read and the
  // prune both report an error instead of guessing.
  clock_.set(-1);  // before 1970
  EXPECT_EQ(store_->get_entry("ns", "k").error().kind, CacheErrorKind::InvalidMetadata);
  EXPECT_EQ(store_->prune().error().kind, CacheErrorKind::InvalidMetadata);
}

TEST_F(StoreTest, PayloadsChangedBehindTheStoresBack) {
  put("ns", "deleted", "a");
  put("ns", "swapped", "b");
  put("ns", "other", "c");
  put("ns", "damaged", "d");
  RawIndex index(folder_.path());
  // Looks the path up in the index at the time of the call, so it works only while the entry still
  // has its row.
  auto path_of = [&](std::string_view key) {
    return folder_.path() / index.one("SELECT payload_path FROM cache_entries" + where("ns", key));
  };
  std::filesystem::remove(path_of("deleted"));
  // Removed first: GCC 12's libstdc++ for mingw fails copy_file with overwrite_existing
  // ("File exists") on Windows.
  std::filesystem::remove(path_of("swapped"));
  // The copied file is intact and sealed with the same master key, yet it belongs to "other". It
  // must still fail to open, because a payload is bound to its own namespace and key.
  std::filesystem::copy_file(path_of("other"), path_of("swapped"));
  {
    // Opening for both reading and writing keeps the rest of the file. The sealed one-byte value
    // is 30 bytes long, so offset 20 lies inside it, and the end of the block closes the stream
    // before the store reads the file.
    std::fstream f(path_of("damaged"), std::ios::in | std::ios::out | std::ios::binary);
    // Flip the byte: writing a fixed value would leave it unchanged one time in 256.
    f.seekg(20);
    char byte = 0;
    f.get(byte);
    // Reading moved the stream's single file position on by one, and a switch from reading to
    // writing needs a seek in between.
    f.seekp(20);
    f.put(static_cast<char>(byte ^ 0xFF));
  }

  // A vanished file is an ordinary miss, not an error, and its row goes with it.
  EXPECT_EQ(get("ns", "deleted"), std::nullopt);
  EXPECT_EQ(index.one("SELECT count(*) FROM cache_entries" + where("ns", "deleted")), "0");

  for (std::string_view key : {"swapped", "damaged"}) {
    // Taken before the read, because the failed read deletes the row that holds the path.
    auto file = path_of(key);
    auto got = store_->get_entry("ns", key);
    ASSERT_FALSE(got) << key;
    EXPECT_EQ(got.error().kind, CacheErrorKind::Crypto) << key;
    EXPECT_EQ(got.error().crypto->kind, CryptoErrorKind::Decryption) << key;
    EXPECT_FALSE(std::filesystem::exists(file)) << key << ": the unreadable file goes with its row";
    // The damage is reported once; with the entry gone, the second read is a plain miss that a
    // caller can fill again.
    EXPECT_EQ(get("ns", key), std::nullopt) << key;
  }
  EXPECT_EQ(get("ns", "other"), bytes("c"));
}

TEST_F(StoreTest, StoredPathsThatLeaveThePayloadsFolderAreRefusedWithoutTouchingFiles) {
  auto key_file = folder_.path() / "master.key";
  auto index_size = std::filesystem::file_size(folder_.path() / "metadata.sqlite3");
  auto key_bytes = *platform::read_file(key_file);
  // Covers climbing out with "..", absolute paths with and without a drive, a "." part,
  // backslashes, the bare folder name, a path outside "payloads" and an empty path.
  for (std::string evil : {"../master.key", "C:/x.bin", "payloads/../metadata.sqlite3", "/etc/hostname",
                           "payloads", "payloads/./x.bin", "payloads\\..\\master.key", "master.key", ""}) {
    SCOPED_TRACE(evil);
    put("ns", "k", "v");
    RawIndex index(folder_.path());
    // No WHERE clause is needed: the delete at the end of each round leaves the next put's row as
    // the only one.
    index.exec("UPDATE cache_entries SET payload_path = '" + evil + "'");
    // Unlike a damaged payload, a refused path does not make the read drop the row, so the same
    // error comes back on the second read.
    EXPECT_EQ(store_->get_entry("ns", "k").error().kind, CacheErrorKind::InvalidMetadata);
    EXPECT_EQ(store_->get_entry("ns", "k").error().kind, CacheErrorKind::InvalidMetadata) << "until removed";
    // A delete reaches it once: the row goes, the file named is not touched.
    EXPECT_EQ(store_->delete_entry("ns", "k").error().kind, CacheErrorKind::InvalidMetadata);
    // The delete above returned an error although the row is gone, so a caller must not take that
    // error to mean that nothing was deleted.
    EXPECT_EQ(get("ns", "k"), std::nullopt);
    EXPECT_EQ(*platform::read_file(key_file), key_bytes);
    EXPECT_GE(std::filesystem::file_size(folder_.path() / "metadata.sqlite3"), index_size);
    EXPECT_TRUE(std::filesystem::exists("/etc/hostname") || evil != "/etc/hostname");
  }
  // A rewrite over such a row commits the new entry and still reports the bad old path.
  put("ns", "k", "v");
  RawIndex(folder_.path()).exec("UPDATE cache_entries SET payload_path = '../master.key'");
  // An error here does not mean the value was refused: the new row has committed, and only the
  // removal of the old file failed. The read below returns "new".
  EXPECT_EQ(store_->put_entry("ns", "k", bytes("new"), "m", 60).error().kind, CacheErrorKind::InvalidMetadata);
  EXPECT_EQ(get("ns", "k"), bytes("new"));
  EXPECT_EQ(*platform::read_file(key_file), key_bytes);
}

// Needs no fixture and no real folder, as the function works on the path text alone.
TEST(ResolvePayloadPath, AcceptsOnlyPlainNamesInsidePayloads) {
  std::filesystem::path folder = "/data/Lumora/cache";
  EXPECT_EQ(resolve_payload_path(folder, "payloads/ab/cd/x.bin").value(), folder / "payloads/ab/cd/x.bin");
  // "payloadsx/y" shows that the first part is compared whole and not as a prefix; "payloads/" and
  // "payloads//x/" end in a slash and so name no file.
  for (std::string_view bad : {"", "/payloads/x", "../cache/payloads/x", "payloads/../payloads/x", "payloads/./x",
                               "payloads", "payloads/", "payloadsx/y", "x/payloads/y", "payloads\\x",
                               "payloads//x/"})
    EXPECT_FALSE(resolve_payload_path(folder, bad)) << bad;
}

TEST_F(StoreTest, ClearAndStatsCountOnlyTheirNamespace) {
  put("a", "1", "x");
  put("a", "2", "yy");
  put("a", "3", "zzz");
  put("b", "1", "other namespace");
  auto stats = store_->namespace_stats("a").value();
  EXPECT_EQ(stats.entries, 3u);
  // The plaintexts take 1 + 2 + 3 = 6 bytes and the overhead 3 * 29 = 87, which makes 93.
  EXPECT_EQ(stats.bytes, 6u + 3 * kPayloadOverhead);
  EXPECT_EQ(stats.limit, kCacheByteLimit);
  EXPECT_EQ(store_->clear_namespace("a").value(), 3u);
  stats = store_->namespace_stats("a").value();
  EXPECT_EQ(stats.entries, 0u);
  EXPECT_EQ(stats.bytes, 0u);
  EXPECT_EQ(stats.limit, kCacheByteLimit);
  // Clearing a namespace that holds nothing succeeds with 0; it is not an error.
  EXPECT_EQ(store_->clear_namespace("never used").value(), 0u);
  EXPECT_EQ(payload_files(folder_.path()).size(), 1u);
  EXPECT_EQ(get("b", "1"), bytes("other namespace"));
  EXPECT_EQ(store_->delete_entry("b", "1").value(), true);
  // Deleting an absent entry answers false, not an error, so a repeated delete does no harm.
  EXPECT_EQ(store_->delete_entry("b", "1").value(), false);
}

TEST_F(StoreTest, PruneRemovesExpiredThenEvictsLeastRecentlyUsedAboveTheLimit) {
  // Sizes are set in the index: eviction works on the recorded sizes, so the 1 GiB limit
  // can be reached without writing a gigabyte.
  clock_.set(5000);
  for (std::string key : {"old", "tie-a", "tie-b", "new", "expired"}) put("ns", key, key, key == "expired" ? 1 : 600);
  RawIndex index(folder_.path());
  index.exec("UPDATE cache_entries SET last_accessed = 100" + where("ns", "tie-a"));
  index.exec("UPDATE cache_entries SET last_accessed = 100" + where("ns", "tie-b"));
  index.exec("UPDATE cache_entries SET last_accessed = 50" + where("ns", "old"));
  index.exec("UPDATE cache_entries SET last_accessed = 900" + where("ns", "new"));
  // Five entries of a quarter each exceed the limit, but once "expired" goes, the other four add
  // up to exactly 1073741824. This also pins the order: evicting before expiry would remove "old"
  // as well.
  const std::int64_t quarter = kCacheByteLimit / 4;
  index.exec("UPDATE cache_entries SET size = " + std::to_string(quarter));
  clock_.set(5001);  // "expired" expires now

  // Exactly at the limit after expiry: nothing is evicted.
  EXPECT_EQ(store_->prune().value(), 1u);
  EXPECT_EQ(index.one("SELECT count(*) FROM cache_entries"), "4");
  EXPECT_EQ(payload_files(folder_.path()).size(), 4u);

  // One byte over: the least recently used goes, and that is enough.
  index.exec("UPDATE cache_entries SET size = size + 1" + where("ns", "new"));
  // The total is now one byte over. "old", last used at 50, goes first and leaves three quarters
  // plus one byte.
  EXPECT_EQ(store_->prune().value(), 1u);
  EXPECT_EQ(get("ns", "old"), std::nullopt);

  // Among equal last access times, the smaller key hash goes first.
  std::string first_tie = sha256_hex("tie-a") < sha256_hex("tie-b") ? "tie-a" : "tie-b";
  std::string second_tie = first_tie == "tie-a" ? "tie-b" : "tie-a";
  // "new" grows to half the limit plus one, and with two quarters the total is again one byte
  // over. Both ties were last used at 100 and "new" at 900, so one tie must go and its removal is
  // enough.
  index.exec("UPDATE cache_entries SET size = " + std::to_string(kCacheByteLimit / 2 + 1) + where("ns", "new"));
  EXPECT_EQ(store_->prune().value(), 1u);
  EXPECT_EQ(index.one("SELECT count(*) FROM cache_entries" + where("ns", first_tie)), "0");
  EXPECT_EQ(index.one("SELECT count(*) FROM cache_entries" + where("ns", second_tie)), "1");
  EXPECT_EQ(payload_files(folder_.path()).size(), 2u);
}

// Every write prunes: one that finds nothing to remove must not wait for another writer of
// the index (another process holding its write lock), only read.
TEST_F(StoreTest, PruneWithNothingToRemoveTakesNoWriteLock) {
  put("ns", "kept", "v");
  RawIndex other(folder_.path());
  // Takes the write lock at once, before any change. In WAL mode readers still get through, so a
  // prune that only reads succeeds, while one that asked for the lock would wait and then fail.
  other.exec("BEGIN IMMEDIATE");
  auto pruned = store_->prune();
  // Released before the assertions, so a failed prune cannot leave the lock held, and the read at
  // the end can refresh the access time.
  other.exec("ROLLBACK");
  ASSERT_TRUE(pruned) << pruned.error().describe();
  EXPECT_EQ(*pruned, 0u);
  EXPECT_EQ(get("ns", "kept"), bytes("v"));
}

// Evicted rows go in one transaction and their files after it: a file that cannot be
// removed is reported, and neither brings its row back nor keeps the other files.
TEST_F(StoreTest, EvictionRemovesEveryFileItCanAndReportsTheOneItCannot) {
  clock_.set(5000);
  for (std::string key : {"oldest", "older", "new"}) put("ns", key, key, 600);
  RawIndex index(folder_.path());
  // "oldest" comes first in eviction order, so the file that cannot be removed is met before the
  // one that can. That shows the removal carries on after a failure.
  index.exec("UPDATE cache_entries SET last_accessed = 10" + where("ns", "oldest"));
  index.exec("UPDATE cache_entries SET last_accessed = 20" + where("ns", "older"));
  // Two must go to bring the total back within the limit.
  index.exec("UPDATE cache_entries SET size = " + std::to_string(kCacheByteLimit / 2 + 1));
  // In the place of the oldest entry's file: a folder that is not empty, which no removal
  // of a file takes away.
  const auto stuck = folder_.path() / index.one("SELECT payload_path FROM cache_entries" + where("ns", "oldest"));
  // The file has to go first, since a folder cannot be created under a name that a file already
  // has.
  std::filesystem::remove(stuck);
  std::filesystem::create_directory(stuck);
  std::ofstream(stuck / "inside") << "x";

  auto pruned = store_->prune();
  ASSERT_FALSE(pruned);
  EXPECT_EQ(pruned.error().kind, CacheErrorKind::Io);
  // Three entries of half the limit plus one: after one removal the total is still 2 bytes over,
  // after two it fits. Both rows stay gone although one file could not be removed.
  EXPECT_EQ(index.one("SELECT count(*) FROM cache_entries"), "1");
  EXPECT_EQ(index.one("SELECT bytes FROM cache_totals WHERE namespace_hash = ''"), std::to_string(kCacheByteLimit / 2 + 1));
  EXPECT_EQ(payload_files(folder_.path()).size(), 2u);  // the new entry's and the one inside the folder
  EXPECT_EQ(get("ns", "new"), bytes("new"));
}

// The page's writes prune in their own transaction. A write into a full cache evicts at
// once; a prune that fails is undone whole (the expired row it had removed comes back) and
// reported, while the value it followed stays stored.
TEST_F(StoreTest, AWriteThatPrunesKeepsItsValueWhenThePruneFails) {
  clock_.set(5000);
  put("ns", "old", "old", 600);
  RawIndex index(folder_.path());
  // "old" alone fills the cache exactly. The new value adds 3 + 29 = 32 bytes, and "old", last
  // used at 10, is evicted within the same call.
  index.exec("UPDATE cache_entries SET last_accessed = 10, size = " + std::to_string(kCacheByteLimit) +
             where("ns", "old"));
  auto evicting = store_->put_entry_and_prune("ns", "new", bytes("new"), "text/plain", 600);
  // Two results are nested: the outer one says whether the value was stored, the inner one how the
  // prune went. The message takes its text from whichever failed.
  ASSERT_TRUE(evicting && *evicting) << (evicting ? evicting->error() : evicting.error()).describe();
  EXPECT_EQ(**evicting, 1u);
  EXPECT_EQ(get("ns", "old"), std::nullopt);
  EXPECT_EQ(payload_files(folder_.path()).size(), 1u);

  put("ns", "expiring", "e", 1);
  put("ns", "damaged", "d", 600);
  // Makes "damaged" the least recently used entry with a size no file can have. The prune reaches
  // it first when it evicts, and it has to fail there.
  index.exec("UPDATE cache_entries SET last_accessed = 10, size = -1" + where("ns", "damaged"));
  // Puts the total over the limit even after "expiring" is removed, so the prune goes on from
  // expiry to eviction and has work to undo when it fails.
  index.exec("UPDATE cache_entries SET size = " + std::to_string(kCacheByteLimit + 10) + where("ns", "new"));
  clock_.set(5002);
  auto failing = store_->put_json_entry_and_prune("ns", "third", "[3]", 600);
  ASSERT_TRUE(failing) << failing.error().describe();
  // The outer success with an inner error is the point: "third" is stored even though the prune
  // was undone.
  ASSERT_FALSE(*failing);
  EXPECT_EQ(failing->error().kind, CacheErrorKind::InvalidMetadata);
  EXPECT_EQ(get("ns", "third"), bytes("[3]"));
  EXPECT_EQ(index.one("SELECT count(*) FROM cache_entries"), "4");  // new, expiring, damaged, third
  // Counted through the index and not read through the store, because a read would itself remove
  // the expired row.
  EXPECT_EQ(index.one("SELECT count(*) FROM cache_entries" + where("ns", "expiring")), "1");
  // The kept total is rolled back along with the rows, so later evictions still start from the
  // right figure.
  EXPECT_EQ(index.one("SELECT bytes FROM cache_totals WHERE namespace_hash = ''"),
            index.one("SELECT SUM(size) FROM cache_entries"));
}

TEST_F(StoreTest, JsonTextIsStoredByteForByte) {
  // Each text would change if it were parsed and written out again: outer spaces, key order or the
  // trailing zero of 1.50 could be lost.
  for (std::string_view text : {"{}", "  [1,2] ", "\"caf\xc3\xa9\"", "{\"b\":1,\"a\":2}", "1.50"}) {
    ASSERT_TRUE(store_->put_json_entry("ns", "k", text, 60)) << text;
    EXPECT_EQ(get("ns", "k"), bytes(text));
    // Comes after the read above, as the media type lookup requires a get_entry with the same
    // arguments first.
    EXPECT_EQ(store_->get_entry_mime("ns", "k").value(), "application/json");
  }
  // An unclosed object, two values in a row, an empty text, and single quotes, which JSON does not
  // allow.
  for (std::string_view text : {"{", "1 2", "", "{'a':1}"}) {
    auto put = store_->put_json_entry("  ", "payment", text, 60);  // JSON is checked first
    ASSERT_FALSE(put) << text;
    EXPECT_EQ(put.error().kind, CacheErrorKind::InvalidMetadata) << text;
  }
}

TEST_F(StoreTest, LargeJsonIsCheckedBeforeAnythingElse) {
  // A refused text wins over every other answer and leaves nothing behind, also when it
  // is large.
  const std::string valid = "[\"" + std::string(2 * 1048576, 'v') + "\"]";
  const std::string broken = "[\"" + std::string(2 * 1048576, 'v') + "\"";  // unterminated
  // Good syntax, but a byte that is never UTF-8 inside the string: only the UTF-8 half of
  // the check refuses it.
  std::string not_utf8 = valid;
  // The string starts at index 2 and runs for 2 MiB, so this index falls in its middle, far from
  // either quote. 0xFF occurs in no UTF-8 sequence.
  not_utf8[1048576] = '\xFF';
  // Characters of two, three and four bytes across the whole text.
  std::string multibyte = "[\"";
  while (multibyte.size() < 2 * 1048576) multibyte += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x99\x82";
  // The loop adds whole groups of 9 bytes (2 + 3 + 4), so the closing quote never splits a
  // character. As 9 shares no factor with a power of two, the edges of blocks of such a size fall
  // at varying places within the group.
  multibyte += "\"]";
  put("ns", "kept", "old value");
  const auto files_before = payload_files(folder_.path());
  // The texts are held by pointer, so the 2 MiB strings are not copied for each case; they must
  // outlive the table.
  struct Case {
    const char* name;
    std::string ns, key;
    const std::string* text;
    std::optional<CacheErrorKind> expected;
  };
  std::vector<Case> cases = {
      {"broken text over an existing entry", "ns", "kept", &broken, CacheErrorKind::InvalidMetadata},
      {"broken text and a denied key", "ns", "payment", &broken, CacheErrorKind::InvalidMetadata},
      {"broken text and a blank namespace", " ", "k", &broken, CacheErrorKind::InvalidMetadata},
      {"valid text and a denied key", "ns", "payment", &valid, CacheErrorKind::ForbiddenKey},
      {"valid text and a blank namespace", " ", "k", &valid, CacheErrorKind::MissingNamespace},
      {"a byte that is not UTF-8 over an existing entry", "ns", "kept", &not_utf8, CacheErrorKind::InvalidMetadata},
  };
  for (const Case& c : cases) {
    auto put = store_->put_json_entry(c.ns, c.key, *c.text, 60);
    ASSERT_FALSE(put) << c.name;
    EXPECT_EQ(put.error().kind, *c.expected) << c.name;
  }
  // Compares names and not just the count: a replaced "kept" would have one file as well, but
  // under a new suffix.
  EXPECT_EQ(payload_files(folder_.path()), files_before) << "refused texts leave no file";
  EXPECT_EQ(get("ns", "kept"), bytes("old value"));
  ASSERT_TRUE(store_->put_json_entry("ns", "multibyte", multibyte, 60));
  EXPECT_EQ(get("ns", "multibyte"), bytes(multibyte));
  ASSERT_TRUE(store_->put_json_entry("ns", "kept", valid, 60));
  EXPECT_EQ(get("ns", "kept"), bytes(valid));
  EXPECT_EQ(payload_files(folder_.path()).size(), 2u);
}

TEST_F(StoreTest, SweepRemovesOldLeftoversOnly) {
  put("ns", "live", "v");
  auto live = payload_files(folder_.path()).at(0);
  auto sub = live.parent_path();
  auto make = [&](const std::filesystem::path& p, bool old) {
    ASSERT_TRUE(platform::write_file(p, bytes("leftover")));
    // Two hours back is past the one-hour minimum age used below; files made without this are
    // minutes too young at most times, having just been written.
    if (old) std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
  };
  // The first 64 characters of a payload's name are its digest, so the leftovers made from it have
  // the same form as the store's own files.
  std::string digest = live.filename().string().substr(0, 64);
  make(sub / (digest + "-00000000000000aa.tmp"), true);
  make(sub / (digest + "-00000000000000bb.bin"), true);
  make(sub / (digest + "-00000000000000cc.bin"), false);  // may be a write in progress
  make(sub / "notes.txt", true);                          // not ours to judge
  make(folder_.path() / "master.0123456789abcdef.tmp", true);
  // Makes the live file as old as the leftovers, so only its row in the index keeps it from being
  // swept.
  std::filesystem::last_write_time(live, std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));

  auto report = store_->sweep_orphans(std::chrono::hours(1));
  ASSERT_TRUE(report) << report.error().describe();
  // The three are the old ".tmp", the old ".bin" without a row, and the old master key temporary.
  // The young ".bin" and the text file remain.
  EXPECT_EQ(report->removed, 3u);
  EXPECT_FALSE(std::filesystem::exists(sub / (digest + "-00000000000000aa.tmp")));
  EXPECT_FALSE(std::filesystem::exists(sub / (digest + "-00000000000000bb.bin")));
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "master.0123456789abcdef.tmp"));
  EXPECT_TRUE(std::filesystem::exists(sub / (digest + "-00000000000000cc.bin")));
  EXPECT_TRUE(std::filesystem::exists(sub / "notes.txt"));
  EXPECT_TRUE(std::filesystem::exists(folder_.path() / "master.key"));
  EXPECT_EQ(get("ns", "live"), bytes("v"));
}

TEST_F(StoreTest, ConcurrentWritersAndReadersSeeWholeValues) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 60;
  // Threads only count failures; the test's assertions run on the main thread after the joins.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and lives until the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // All threads write the same five keys, so writes, replacements and reads of one entry
        // overlap.
        std::string key = "k" + std::to_string(i % 5);
        // Length and letter tell the writers apart: thread 2 in round 7 writes "k2:" and 181 times
        // 'c' (100 + 74 + 7).
        std::string value = key + ":" + std::string(100 + t * 37 + i, static_cast<char>('a' + t));
        if (!store_->put_entry("ns", key, bytes(value), "text/plain", 60)) ++failures;
        auto got = store_->get_entry("ns", key);
        if (!got) {
          ++failures;
          continue;
        }
        // Whatever writer won, the value is one complete value of this key.
        if (!*got || !std::string((*got)->begin(), (*got)->end()).starts_with(key + ":")) ++failures;
        if (!store_->namespace_stats("ns")) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 240 writes went to five keys, so 235 replaced files must have been removed, with no temporary
  // file left.
  EXPECT_EQ(payload_files(folder_.path()).size(), 5u);
}

TEST(CacheError, DisplayTexts) {
  EXPECT_EQ(CacheError::of(CacheErrorKind::ForbiddenKey).describe(), "cache key is not allowed");
  EXPECT_EQ(CacheError::of(CacheErrorKind::MissingNamespace).describe(), "cache namespace is required");
  EXPECT_EQ(CacheError::of(CacheErrorKind::InvalidMetadata).describe(), "cache metadata is invalid");
  // For an encryption error the text comes from the CryptoError inside, not from the cache's own
  // wording.
  EXPECT_EQ(CacheError::from({CryptoErrorKind::InvalidMasterKey, {}}).describe(), "invalid master key");
}

TEST(OpenStore, FailuresCarryTheirCause) {
  ScratchFolder scratch;
  // A file where the cache folder should be.
  ASSERT_TRUE(platform::write_file(scratch.path() / "cache", bytes("x")));
  // The empty braces give an empty clock, which would throw if called, so these opens have to fail
  // before the time is needed.
  auto blocked = open_store(scratch.path() / "cache", OpenOptions{testing::fake_protector(), {}});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, CacheErrorKind::Io);

  KeyProtector no_keyring = testing::fake_protector();
  // Only protect is replaced. The "fresh" folder has no master key yet, so opening must create one
  // and runs into this failure.
  no_keyring.protect = [](std::span<const std::uint8_t>) -> std::expected<Bytes, platform::OsError> {
    return std::unexpected(platform::OsError{0, "data protection", "the desktop keyring (Secret Service) is not available"});
  };
  auto refused = open_store(scratch.path() / "fresh", OpenOptions{no_keyring, {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, CacheErrorKind::Crypto);
  EXPECT_NE(refused.error().describe().find("Secret Service) is not available"), std::string::npos);
  // The master key is settled before the index is opened, so a refused key leaves no database
  // behind.
  EXPECT_FALSE(std::filesystem::exists(scratch.path() / "fresh" / "metadata.sqlite3"));

  std::filesystem::create_directories(scratch.path() / "damaged");
  // 8192 bytes of 'x' lack the header that an SQLite file starts with. The key step succeeds in
  // this folder, so the failure comes from SQLite and is reported as Database.
  ASSERT_TRUE(platform::write_file(scratch.path() / "damaged" / "metadata.sqlite3",
                                   bytes(std::string(8192, 'x'))));
  auto damaged = open_store(scratch.path() / "damaged", OpenOptions{testing::fake_protector(), {}});
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind, CacheErrorKind::Database);
}

}  // namespace
}  // namespace lumora::cache
