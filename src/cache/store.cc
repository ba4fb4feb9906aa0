#include "cache/store.h"

#include <cerrno>
#include <future>
#include <limits>
#include <system_error>

#include "cache/database.h"
#include "cache/payload_files.h"
#include "cache/payload_writer.h"
#include "cache/text.h"
#include "core/ids.h"
#include "platform/platform.h"

namespace lumora::cache {

namespace {

// The hashes of one entry and its binding ("<namespace hash>:<key hash>"), which is both
// the payload's associated data and, hashed once more, its file name.
struct EntryId {
  std::string ns_hash;
  std::string key_hash;
  std::string binding;
};

EntryId identify(std::string_view ns, std::string_view key) {
  EntryId id{sha256_hex(ns), sha256_hex(key), {}};
  id.binding = id.ns_hash + ":" + id.key_hash;
  return id;
}

std::expected<void, CacheError> check_namespace(std::string_view ns) {
  if (is_blank(ns)) return std::unexpected(CacheError::of(CacheErrorKind::MissingNamespace));
  return {};
}

std::expected<void, CacheError> check_entry(std::string_view ns, std::string_view key) {
  if (auto checked = check_namespace(ns); !checked) return checked;
  if (is_denied_key(key)) return std::unexpected(CacheError::of(CacheErrorKind::ForbiddenKey));
  return {};
}

CacheError invalid_metadata() { return CacheError::of(CacheErrorKind::InvalidMetadata); }

std::span<const std::uint8_t> bytes_of(std::string_view text) { return as_bytes(text); }

// From this size on, the JSON check of a value runs on a thread of its own while the
// value is sealed and written: each reads every byte, and together they take about as
// long as the slower one. Below it, starting a thread costs more than it saves.
constexpr std::size_t kCheckBesideSealingBytes = 512 * 1024;

}  // namespace

std::string CacheError::describe() const {
  switch (kind) {
    case CacheErrorKind::ForbiddenKey: return "cache key is not allowed";
    case CacheErrorKind::MissingNamespace: return "cache namespace is required";
    case CacheErrorKind::InvalidMetadata: return "cache metadata is invalid";
    case CacheErrorKind::Crypto: return crypto ? crypto->describe() : "encryption failed";
    case CacheErrorKind::Database:
    case CacheErrorKind::Io: return detail;
  }
  return detail;
}

std::expected<std::shared_ptr<CacheStore>, CacheError> open_store(
    const std::filesystem::path& cache_folder, OpenOptions options) {
  if (auto created = platform::create_private_folders(cache_folder); !created)
    return std::unexpected(CacheError::io(created.error().describe()));
  auto key = load_or_create_master_key(cache_folder, options.protector);
  if (!key) return std::unexpected(CacheError::from(key.error()));
  auto db = Database::open(cache_folder / "metadata.sqlite3");
  if (!db) return std::unexpected(db.error());
  return std::shared_ptr<CacheStore>(
      new CacheStore(cache_folder, *key, std::move(*db), std::move(options.clock)));
}

CacheStore::CacheStore(std::filesystem::path folder, MasterKey key, std::unique_ptr<Database> db,
                       CacheClock clock)
    : folder_(std::move(folder)), key_(key), clock_(std::move(clock)), db_(std::move(db)) {}

CacheStore::~CacheStore() = default;

std::expected<std::int64_t, CacheError> CacheStore::now() const {
  auto seconds = clock_();
  if (!seconds || *seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(invalid_metadata());
  return static_cast<std::int64_t>(*seconds);
}

std::expected<void, CacheError> CacheStore::remove_payload_file(std::string_view stored_path) {
  auto path = resolve_payload_path(folder_, stored_path);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  std::filesystem::remove(*path, ec);  // a missing file is not an error
  if (ec) return std::unexpected(CacheError::io("remove " + path->string() + ": " + ec.message()));
  return {};
}

std::expected<void, CacheError> CacheStore::delete_row_and_file(const std::string& ns_hash,
                                                                const std::string& key_hash,
                                                                const std::string& stored_path) {
  {
    Query q = db_->query(Sql::DeleteRow);
    if (q.bind(1, ns_hash).bind(2, key_hash).step() != SQLITE_DONE) return std::unexpected(db_->failure());
  }
  return remove_payload_file(stored_path);
}

std::expected<void, CacheError> CacheStore::put_entry(std::string_view ns, std::string_view key,
                                                      std::span<const std::uint8_t> payload,
                                                      std::string_view mime, std::int64_t ttl_seconds) {
  auto written = write_entry(ns, key, payload, mime, ttl_seconds, {}, false);
  if (!written) return std::unexpected(written.error());
  return {};
}

std::expected<CacheStore::PruneResult, CacheError> CacheStore::put_entry_and_prune(
    std::string_view ns, std::string_view key, std::span<const std::uint8_t> payload, std::string_view mime,
    std::int64_t ttl_seconds) {
  return write_entry(ns, key, payload, mime, ttl_seconds, {}, true);
}

std::expected<CacheStore::PruneResult, CacheError> CacheStore::write_entry(
    std::string_view ns, std::string_view key, std::span<const std::uint8_t> payload, std::string_view mime,
    std::int64_t ttl_seconds, const std::function<bool()>& may_commit, bool prune) {
  if (auto checked = check_entry(ns, key); !checked) return std::unexpected(checked.error());
  const EntryId id = identify(ns, key);

  // Time is checked before any file is written, so a refused lifetime leaves nothing
  // behind on disk.
  auto current = now();
  if (!current) return std::unexpected(current.error());
  if (ttl_seconds < 0 || *current > std::numeric_limits<std::int64_t>::max() - ttl_seconds)
    return std::unexpected(invalid_metadata());
  const std::int64_t expires_at = *current + ttl_seconds;

  // Refused before any file exists; sealing would refuse it the same way.
  if (payload.size() > (std::uint64_t{1} << 36)) return std::unexpected(CacheError::from({CryptoErrorKind::Encryption, {}}));
  auto suffix = new_file_suffix();
  if (!suffix) return std::unexpected(CacheError::from({CryptoErrorKind::Random, {}}));
  auto name = payload_name(folder_, sha256_hex(id.binding), *suffix);
  if (!name) return std::unexpected(name.error());

  // From here until its row commits, the file is a write in progress: the orphan sweep
  // leaves it alone whatever its age.
  {
    std::lock_guard lock(mutex_);
    writing_.insert(name->stored);
  }
  struct Unregister {
    CacheStore* store;
    const std::string& stored;
    ~Unregister() {
      std::lock_guard lock(store->mutex_);
      store->writing_.erase(store->writing_.find(stored));
    }
  } unregister{this, name->stored};

  // The client's own records are the only copy of what they hold (the upload queue is the
  // only record of resumable uploads): their payload reaches the disk before the row that
  // names it commits, and that commit is flushed before the previous payload goes. A power
  // cut then leaves either the old entry or the new one, never a row without its file.
  const bool durable = is_client_owned_key(key);

  // The two digest folders exist after the first write under them: one look instead of
  // creating every folder of the path again on each write.
  std::error_code ec;
  if (!std::filesystem::is_directory(name->folder, ec)) {
    if (auto created = platform::create_private_folders(name->folder); !created)
      return std::unexpected(CacheError::io(created.error().describe()));
  }
  // Sealed straight into the ".tmp" file, piece by piece.
  auto written = write_sealed_file(name->temp_path, key_, bytes_of(id.binding), payload, durable);
  if (may_commit && !may_commit()) {
    std::filesystem::remove(name->temp_path, ec);
    return std::unexpected(invalid_metadata());
  }
  if (!written) return std::unexpected(written.error());
  const std::int64_t sealed_size = static_cast<std::int64_t>(payload.size() + kPayloadOverhead);
  if (auto moved = platform::rename_replace(name->temp_path, name->final_path); !moved)
    return std::unexpected(CacheError::io(moved.error().describe()));
  if (durable) {
    if (auto synced = platform::sync_folder(name->folder); !synced)
      return std::unexpected(CacheError::io(synced.error().describe()));
  }

  std::lock_guard lock(mutex_);
  if (durable) (void)db_->exec("PRAGMA synchronous=FULL");
  struct RestoreSynchronous {
    Database* db;
    bool active;
    ~RestoreSynchronous() {
      if (active) (void)db->exec("PRAGMA synchronous=NORMAL");
    }
  } restore{db_.get(), durable};
  struct Written {
    std::optional<std::string> previous;  // the replaced value's payload path
    std::vector<std::string> pruned;      // payload paths of the rows the prune removed
    std::optional<CacheError> prune_failure;
  };
  auto written_row = db_->write_transaction<Written>([&]() -> std::expected<Written, CacheError> {
    Written result;
    {
      Query q = db_->query(Sql::SelectPath);
      int rc = q.bind(1, id.ns_hash).bind(2, id.key_hash).step();
      if (rc == SQLITE_ROW) result.previous = q.text(0);
      else if (rc != SQLITE_DONE) return std::unexpected(db_->failure());
    }
    {
      Query q = db_->query(Sql::Upsert);
      q.bind(1, id.ns_hash).bind(2, id.key_hash).bind(3, name->stored).bind(4, mime);
      q.bind(5, sealed_size).bind(6, expires_at).bind(7, *current);
      if (q.step() != SQLITE_DONE) return std::unexpected(db_->failure());
    }
    if (!prune) return result;
    // A failing prune is undone alone: the write still commits.
    if (auto saved = db_->exec("SAVEPOINT prune_after_write"); !saved) return std::unexpected(saved.error());
    auto pruned = prune_rows(*current);
    if (pruned) {
      result.pruned = std::move(*pruned);
    } else {
      result.prune_failure = pruned.error();
      if (auto undone = db_->exec("ROLLBACK TO prune_after_write"); !undone) return std::unexpected(undone.error());
    }
    if (auto released = db_->exec("RELEASE prune_after_write"); !released) return std::unexpected(released.error());
    return result;
  });
  if (!written_row) return std::unexpected(written_row.error());
  PruneResult pruned = written_row->prune_failure ? PruneResult(std::unexpected(*written_row->prune_failure))
                                                  : remove_pruned_files(written_row->pruned);
  const auto& previous = written_row->previous;
  if (previous && *previous != name->stored) {
    if (auto removed = remove_payload_file(*previous); !removed) return std::unexpected(removed.error());
  }
  return pruned;
}

std::expected<void, CacheError> CacheStore::put_json_entry(std::string_view ns, std::string_view key,
                                                           std::string_view json_text,
                                                           std::int64_t ttl_seconds) {
  auto written = write_json_entry(ns, key, json_text, ttl_seconds, false);
  if (!written) return std::unexpected(written.error());
  return {};
}

std::expected<CacheStore::PruneResult, CacheError> CacheStore::put_json_entry_and_prune(std::string_view ns,
                                                                                        std::string_view key,
                                                                                        std::string_view json_text,
                                                                                        std::int64_t ttl_seconds) {
  return write_json_entry(ns, key, json_text, ttl_seconds, true);
}

std::expected<CacheStore::PruneResult, CacheError> CacheStore::write_json_entry(std::string_view ns,
                                                                                std::string_view key,
                                                                                std::string_view json_text,
                                                                                std::int64_t ttl_seconds,
                                                                                bool prune) {
  std::future<bool> check;
  if (json_text.size() >= kCheckBesideSealingBytes) {
    try {
      check = std::async(std::launch::async, [json_text] { return is_json_syntax_of_utf8_text(json_text); });
    } catch (const std::system_error&) {
      // No thread to spare: check first, as for small values.
    }
  }
  if (!check.valid()) {
    if (!is_single_json_value(json_text)) return std::unexpected(invalid_metadata());
    return write_entry(ns, key, bytes_of(json_text), kJsonMime, ttl_seconds, {}, prune);
  }
  // The UTF-8 half of the check runs here while the other thread scans the syntax: it is
  // the shorter half, so the two threads come out about even once this one has sealed.
  if (!is_well_formed_utf8(json_text)) {
    check.wait();
    return std::unexpected(invalid_metadata());
  }
  // The entry commits only after the check passed; a refused text is InvalidMetadata
  // whatever else went wrong meanwhile, exactly as when the check ran first.
  std::optional<bool> passed;
  auto check_passed = [&] {
    if (!passed) passed = check.get();
    return *passed;
  };
  auto put = write_entry(ns, key, bytes_of(json_text), kJsonMime, ttl_seconds, check_passed, prune);
  if (!check_passed()) return std::unexpected(invalid_metadata());
  return put;
}

std::expected<std::optional<Bytes>, CacheError> CacheStore::get_entry(std::string_view ns,
                                                                      std::string_view key) {
  if (auto checked = check_entry(ns, key); !checked) return std::unexpected(checked.error());
  const EntryId id = identify(ns, key);
  auto current = now();
  if (!current) return std::unexpected(current.error());

  std::lock_guard lock(mutex_);
  std::string stored;
  std::int64_t expires_at = 0;
  std::int64_t last_accessed = 0;
  {
    Query q = db_->query(Sql::SelectForRead);
    int rc = q.bind(1, id.ns_hash).bind(2, id.key_hash).step();
    if (rc == SQLITE_DONE) return std::optional<Bytes>();
    if (rc != SQLITE_ROW) return std::unexpected(db_->failure());
    if (!q.is_integer(1)) return std::unexpected(invalid_metadata());
    stored = q.text(0);
    expires_at = q.integer(1);
    last_accessed = q.integer(2);
  }
  if (expires_at <= *current) {
    if (auto removed = delete_row_and_file(id.ns_hash, id.key_hash, stored); !removed)
      return std::unexpected(removed.error());
    return std::optional<Bytes>();
  }

  auto path = resolve_payload_path(folder_, stored);
  if (!path) return std::unexpected(path.error());
  auto sealed = platform::read_file(*path);
  if (!sealed) {
    if (sealed.error().code != ENOENT) return std::unexpected(CacheError::io(sealed.error().describe()));
    // Deleted behind our back: forget the row, keep nothing.
    Query q = db_->query(Sql::DeleteRow);
    if (q.bind(1, id.ns_hash).bind(2, id.key_hash).step() != SQLITE_DONE)
      return std::unexpected(db_->failure());
    return std::optional<Bytes>();
  }
  auto plain = open_payload(key_, bytes_of(id.binding), *sealed);
  if (!plain) {
    // Damaged, or another entry's file: it can never be read, so it goes.
    if (auto removed = delete_row_and_file(id.ns_hash, id.key_hash, stored); !removed)
      return std::unexpected(removed.error());
    return std::unexpected(CacheError::from(plain.error()));
  }
  // Reads within the same second as the last access would write the same value: the
  // row is left as it is, so hot entries cost no write per read.
  if (last_accessed != *current) {
    Query q = db_->query(Sql::Touch);
    if (q.bind(1, id.ns_hash).bind(2, id.key_hash).bind(3, *current).step() != SQLITE_DONE)
      return std::unexpected(db_->failure());
  }
  return std::optional<Bytes>(std::move(*plain));
}

std::expected<std::optional<std::string>, CacheError> CacheStore::get_entry_mime(std::string_view ns,
                                                                                 std::string_view key) {
  const EntryId id = identify(ns, key);
  std::lock_guard lock(mutex_);
  Query q = db_->query(Sql::SelectMime);
  int rc = q.bind(1, id.ns_hash).bind(2, id.key_hash).step();
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return std::unexpected(db_->failure());
  return std::optional<std::string>(q.text(0));
}

std::expected<bool, CacheError> CacheStore::delete_entry(std::string_view ns, std::string_view key) {
  if (auto checked = check_entry(ns, key); !checked) return std::unexpected(checked.error());
  const EntryId id = identify(ns, key);
  std::lock_guard lock(mutex_);
  std::string stored;
  {
    Query q = db_->query(Sql::SelectPath);
    int rc = q.bind(1, id.ns_hash).bind(2, id.key_hash).step();
    if (rc == SQLITE_DONE) return false;
    if (rc != SQLITE_ROW) return std::unexpected(db_->failure());
    stored = q.text(0);
  }
  if (auto removed = delete_row_and_file(id.ns_hash, id.key_hash, stored); !removed)
    return std::unexpected(removed.error());
  return true;
}

std::expected<std::uint64_t, CacheError> CacheStore::clear_namespace(std::string_view ns) {
  if (auto checked = check_namespace(ns); !checked) return std::unexpected(checked.error());
  const std::string ns_hash = sha256_hex(ns);
  std::lock_guard lock(mutex_);
  struct Cleared {
    std::vector<std::string> paths;
    std::uint64_t rows = 0;
  };
  auto cleared = db_->write_transaction<Cleared>([&]() -> std::expected<Cleared, CacheError> {
    Cleared result;
    {
      Query q = db_->query(Sql::NamespacePaths);
      q.bind(1, ns_hash);
      int rc;
      while ((rc = q.step()) == SQLITE_ROW) result.paths.push_back(q.text(0));
      if (rc != SQLITE_DONE) return std::unexpected(db_->failure());
    }
    Query q = db_->query(Sql::DeleteNamespace);
    if (q.bind(1, ns_hash).step() != SQLITE_DONE) return std::unexpected(db_->failure());
    result.rows = db_->changes();
    return result;
  });
  if (!cleared) return std::unexpected(cleared.error());
  for (const std::string& stored : cleared->paths)
    if (auto removed = remove_payload_file(stored); !removed) return std::unexpected(removed.error());
  return cleared->rows;
}

std::expected<NamespaceStats, CacheError> CacheStore::namespace_stats(std::string_view ns) {
  if (auto checked = check_namespace(ns); !checked) return std::unexpected(checked.error());
  const std::string ns_hash = sha256_hex(ns);
  std::lock_guard lock(mutex_);
  Query q = db_->query(Sql::NamespaceStats);
  int rc = q.bind(1, ns_hash).step();
  if (rc == SQLITE_DONE) return NamespaceStats{0, 0, kCacheByteLimit};  // no entries, no totals row
  if (rc != SQLITE_ROW) return std::unexpected(db_->failure());
  if (!q.is_integer(0) || !q.is_integer(1) || q.integer(0) < 0 || q.integer(1) < 0)
    return std::unexpected(invalid_metadata());
  return NamespaceStats{static_cast<std::uint64_t>(q.integer(0)),
                        static_cast<std::uint64_t>(q.integer(1)), kCacheByteLimit};
}

std::expected<std::vector<std::string>, CacheError> CacheStore::prune_rows(std::int64_t current) {
  std::vector<std::string> paths;
  {
    Query q = db_->query(Sql::ExpiredPaths);
    q.bind(1, current);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) paths.push_back(q.text(0));
    if (rc != SQLITE_DONE) return std::unexpected(db_->failure());
  }
  // Nothing expired: no delete, so a prune that removes nothing takes no write lock.
  if (!paths.empty()) {
    Query q = db_->query(Sql::DeleteExpired);
    if (q.bind(1, current).step() != SQLITE_DONE) return std::unexpected(db_->failure());
  }
  std::int64_t total = 0;
  {
    Query q = db_->query(Sql::TotalSize);
    int rc = q.step();
    if (rc == SQLITE_ROW) total = q.integer(0);
    else if (rc != SQLITE_DONE) return std::unexpected(db_->failure());
  }
  // Equal to the limit is within it: only a total above the limit evicts.
  while (total > static_cast<std::int64_t>(kCacheByteLimit)) {
    std::string ns_hash, key_hash;
    std::int64_t size = 0;
    {
      Query q = db_->query(Sql::LeastRecent);
      int rc = q.step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return std::unexpected(db_->failure());
      ns_hash = q.text(0);
      key_hash = q.text(1);
      paths.push_back(q.text(2));
      size = q.integer(3);
    }
    if (size < 0) return std::unexpected(invalid_metadata());
    Query q = db_->query(Sql::DeleteRow);
    if (q.bind(1, ns_hash).bind(2, key_hash).step() != SQLITE_DONE) return std::unexpected(db_->failure());
    total = size >= total ? 0 : total - size;
  }
  return paths;
}

CacheStore::PruneResult CacheStore::remove_pruned_files(const std::vector<std::string>& stored_paths) {
  // Every row is gone already: a file that cannot be removed does not keep the others.
  std::optional<CacheError> first_failure;
  for (const std::string& stored : stored_paths)
    if (auto gone = remove_payload_file(stored); !gone && !first_failure) first_failure = gone.error();
  if (first_failure) return std::unexpected(*first_failure);
  return static_cast<std::uint64_t>(stored_paths.size());
}

std::expected<std::uint64_t, CacheError> CacheStore::prune() {
  auto current = now();
  if (!current) return std::unexpected(current.error());
  std::lock_guard lock(mutex_);
  // Expiry and eviction in one transaction, so a prune commits once however many rows it
  // removes. The files go after the commit, as everywhere else here: a crash between the two
  // leaves only unreferenced files, which the orphan sweep removes.
  auto removed = db_->write_transaction<std::vector<std::string>>([&] { return prune_rows(*current); });
  if (!removed) return std::unexpected(removed.error());
  return remove_pruned_files(*removed);
}

}  // namespace lumora::cache
