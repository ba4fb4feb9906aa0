#pragma once
// The desktop cache: values kept between runs under a namespace and a key, each sealed
// in its own payload file and indexed by an SQLite database, with expiry, a 1 GiB total
// and least-recently-used eviction. One CacheStore per process, opened at start-up and
// shared (std::shared_ptr) by the cache commands and the upload queue.
//
// Folder layout (the cache folder, "<data folder>/cache"):
//   master.key          the protected master key
//   metadata.sqlite3    the index (WAL mode; its -wal and -shm files sit beside it)
//   payloads/ab/cd/<digest>-<suffix>.bin   sealed payloads (".tmp" while written)
//
// Namespaces and keys are never stored: rows hold their SHA-256 hashes. Every method is
// thread-safe; one lock serialises the database connection and is never held by the
// caller. Errors are values (CacheError); nothing here throws or aborts.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "cache/crypto.h"
#include "core/clock.h"
#include "core/encoding.h"

namespace lumora::cache {

enum class CacheErrorKind {
  ForbiddenKey,      // "cache key is not allowed"
  MissingNamespace,  // "cache namespace is required"
  InvalidMetadata,   // "cache metadata is invalid"
  Crypto,            // the CryptoError's text
  Database,          // SQLite's text
  Io,                // the system error's text
};

struct CacheError {
  CacheErrorKind kind;
  std::optional<CryptoError> crypto;  // set for kind Crypto
  std::string detail;                 // Database and Io: the library's own text

  static CacheError of(CacheErrorKind kind) { return {kind, std::nullopt, {}}; }
  static CacheError from(CryptoError error) { return {CacheErrorKind::Crypto, std::move(error), {}}; }
  static CacheError database(std::string text) { return {CacheErrorKind::Database, std::nullopt, std::move(text)}; }
  static CacheError io(std::string text) { return {CacheErrorKind::Io, std::nullopt, std::move(text)}; }

  // The display text, for diagnostics only: it never reaches the page.
  std::string describe() const;
};

inline constexpr std::uint64_t kCacheByteLimit = 1073741824;  // 1 GiB over all namespaces
inline constexpr std::string_view kJsonMime = "application/json";

struct NamespaceStats {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;  // sum of payload file sizes (plaintext + 29 per entry)
  std::uint64_t limit = kCacheByteLimit;
};

struct SweepReport {
  std::uint64_t removed = 0;  // files deleted
  std::uint64_t failed = 0;   // files that could not be deleted (left for the next sweep)
};

// Whole Unix seconds; an error means the clock reads before 1970.
using CacheClock = std::function<std::expected<std::uint64_t, ClockError>()>;

struct OpenOptions {
  KeyProtector protector = user_key_protector();
  CacheClock clock = &unix_seconds_now;  // tests pin time with their own
};

class CacheStore;
class Database;  // the index connection, internal

// What start-up does to open the cache: creates `cache_folder` if missing, loads or
// creates the master key, opens "metadata.sqlite3" (busy time-out 5 s, WAL, synchronous NORMAL, schema) and
// builds the store. Any failure is returned; start-up treats it as fatal.
std::expected<std::shared_ptr<CacheStore>, CacheError> open_store(
    const std::filesystem::path& cache_folder, OpenOptions options = {});

// Starts a detached thread that sleeps `delay`, then removes what crashes leave behind
// (see CacheStore::sweep_orphans, with a minimum age of one hour). Holds only a weak
// reference: a store dropped before then is not swept.
void schedule_orphan_sweep(const std::shared_ptr<CacheStore>& store, std::chrono::seconds delay);

class CacheStore {
 public:
  ~CacheStore();
  CacheStore(const CacheStore&) = delete;
  CacheStore& operator=(const CacheStore&) = delete;

  // Stores `payload` (sealed) under namespace/key with media type `mime`, replacing any
  // previous value, expiring `ttl_seconds` from now. Checks, in order: blank namespace
  // (MissingNamespace), denied key (ForbiddenKey); a negative or overflowing ttl is
  // InvalidMetadata. The payload file is complete on disk before its row commits, and
  // the previous file is removed only after the commit.
  std::expected<void, CacheError> put_entry(std::string_view ns, std::string_view key,
                                            std::span<const std::uint8_t> payload,
                                            std::string_view mime, std::int64_t ttl_seconds);

  // put_entry with mime "application/json" after checking that `json_text` is exactly
  // one JSON value (at most 127 levels deep, white space only after it); otherwise
  // InvalidMetadata, before the namespace and key are looked at. The caller's bytes are
  // stored unchanged.
  std::expected<void, CacheError> put_json_entry(std::string_view ns, std::string_view key,
                                                 std::string_view json_text,
                                                 std::int64_t ttl_seconds);

  // What the page's write commands run: put_entry / put_json_entry followed by prune, in
  // the write's own transaction, so that a write into a full cache, which evicts, commits
  // once. The prune's answer comes apart from the write's: its failure leaves the value
  // stored, as a prune run after the write would.
  using PruneResult = std::expected<std::uint64_t, CacheError>;
  std::expected<PruneResult, CacheError> put_entry_and_prune(std::string_view ns, std::string_view key,
                                                             std::span<const std::uint8_t> payload,
                                                             std::string_view mime, std::int64_t ttl_seconds);
  std::expected<PruneResult, CacheError> put_json_entry_and_prune(std::string_view ns, std::string_view key,
                                                                  std::string_view json_text,
                                                                  std::int64_t ttl_seconds);

  // The plaintext, or nullopt when there is no live entry. An expired entry, or one whose
  // payload file vanished, is removed and reads as nullopt. A payload that does not open
  // (damaged, or another entry's file) removes the entry and returns Crypto. A hit
  // refreshes the entry's last-access time.
  std::expected<std::optional<Bytes>, CacheError> get_entry(std::string_view ns,
                                                            std::string_view key);

  // The stored media type, or nullopt. REQUIRES: called after get_entry with the same
  // arguments (it does not validate them again).
  std::expected<std::optional<std::string>, CacheError> get_entry_mime(std::string_view ns,
                                                                       std::string_view key);

  // Removes one entry (row, then file); false when there was none.
  std::expected<bool, CacheError> delete_entry(std::string_view ns, std::string_view key);

  // Removes every entry of a namespace; returns how many rows were removed.
  std::expected<std::uint64_t, CacheError> clear_namespace(std::string_view ns);

  std::expected<NamespaceStats, CacheError> namespace_stats(std::string_view ns);

  // Removes expired entries, then evicts least recently used entries (ties: smallest
  // key hash) while the total size is over the limit. Returns the number removed.
  // The page's write commands run it after every successful write, inside the write's own
  // transaction (put_entry_and_prune).
  std::expected<std::uint64_t, CacheError> prune();

  // Deletes ".tmp" files and unreferenced ".bin" files under "payloads", and stale
  // "master.*.tmp" files, whose modification time is at least `min_age` old. A payload
  // being written by this process is never touched whatever its age.
  std::expected<SweepReport, CacheError> sweep_orphans(std::chrono::seconds min_age);

  const std::filesystem::path& folder() const { return folder_; }

 private:
  friend std::expected<std::shared_ptr<CacheStore>, CacheError> open_store(
      const std::filesystem::path&, OpenOptions);

  CacheStore(std::filesystem::path folder, MasterKey key, std::unique_ptr<Database> db,
             CacheClock clock);

  std::expected<std::int64_t, CacheError> now() const;
  // put_entry, asking `may_commit` (when given) once the sealed file is written and
  // before it is moved into place; a "no" removes the file and ends with InvalidMetadata.
  // With `prune`, prunes in the same transaction and answers as prune() would; without,
  // answers 0.
  std::expected<PruneResult, CacheError> write_entry(std::string_view ns, std::string_view key,
                                                     std::span<const std::uint8_t> payload, std::string_view mime,
                                                     std::int64_t ttl_seconds, const std::function<bool()>& may_commit,
                                                     bool prune);
  // put_json_entry, with or without the prune.
  std::expected<PruneResult, CacheError> write_json_entry(std::string_view ns, std::string_view key,
                                                          std::string_view json_text, std::int64_t ttl_seconds,
                                                          bool prune);
  // Removes expired rows, then the least recently used while the kept total is over the
  // limit; returns the removed rows' payload paths, whose files the caller removes once the
  // transaction commits. REQUIRES: mutex_ held, inside a write transaction.
  std::expected<std::vector<std::string>, CacheError> prune_rows(std::int64_t current);
  // Removes the files of pruned rows (after their commit): every one it can, reporting the
  // first failure. REQUIRES: mutex_ held.
  PruneResult remove_pruned_files(const std::vector<std::string>& stored_paths);
  // REQUIRES: mutex_ held.
  std::expected<void, CacheError> remove_payload_file(std::string_view stored_path);
  std::expected<void, CacheError> delete_row_and_file(const std::string& ns_hash,
                                                      const std::string& key_hash,
                                                      const std::string& stored_path);

  const std::filesystem::path folder_;
  const MasterKey key_;
  const CacheClock clock_;

  std::mutex mutex_;                     // guards db_ and writing_
  std::unique_ptr<Database> db_;
  std::unordered_multiset<std::string> writing_;  // payload paths between file write and commit
};

// Stored relative path -> absolute path inside "<folder>/payloads", refusing absolute
// paths, ".", ".." and anything that would leave that folder (InvalidMetadata). Pure:
// touches no file.
std::expected<std::filesystem::path, CacheError> resolve_payload_path(
    const std::filesystem::path& cache_folder, std::string_view stored_path);

}  // namespace lumora::cache
