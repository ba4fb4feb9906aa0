#include "cache/database.h"

#include <array>
#include <thread>

#include "platform/platform.h"

namespace lumora::cache {
namespace {

// Applied at every open, in this order, as one batch. Every object is created only when
// missing, so a file an earlier version made opens as it is and gains what it lacks.
//
// cache_totals keeps the entry count and the byte sum per namespace, and of the whole
// store under the namespace hash '' (no namespace hashes to that). Triggers keep it in
// the statement that changes the rows, hence in the same transaction: there is no moment,
// crash or not, when rows and totals disagree, whichever version of the program writes.
constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS cache_entries ("
    " namespace_hash TEXT NOT NULL,"
    " key_hash TEXT NOT NULL,"
    " payload_path TEXT NOT NULL,"
    " mime TEXT NOT NULL,"
    " size INTEGER NOT NULL,"
    " expires_at INTEGER NOT NULL,"
    " last_accessed INTEGER NOT NULL,"
    " PRIMARY KEY (namespace_hash, key_hash));"
    "CREATE INDEX IF NOT EXISTS cache_entries_expiry ON cache_entries (expires_at);"
    "CREATE INDEX IF NOT EXISTS cache_entries_lru ON cache_entries (last_accessed);"
    // The eviction order as written: the oldest entry is the index's first row.
    "CREATE INDEX IF NOT EXISTS cache_entries_eviction ON cache_entries (last_accessed, key_hash, namespace_hash);"
    // The orphan sweep asks, file by file, whether a row still names it.
    "CREATE INDEX IF NOT EXISTS cache_entries_payload ON cache_entries (payload_path);"
    "CREATE TABLE IF NOT EXISTS cache_totals ("
    " namespace_hash TEXT NOT NULL PRIMARY KEY,"
    " entries INTEGER NOT NULL,"
    " bytes INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE TRIGGER IF NOT EXISTS cache_totals_insert AFTER INSERT ON cache_entries BEGIN"
    " INSERT INTO cache_totals (namespace_hash, entries, bytes) VALUES (NEW.namespace_hash, 1, NEW.size), ('', 1, NEW.size)"
    "  ON CONFLICT (namespace_hash) DO UPDATE SET entries = entries + 1, bytes = bytes + excluded.bytes;"
    " END;"
    "CREATE TRIGGER IF NOT EXISTS cache_totals_delete AFTER DELETE ON cache_entries BEGIN"
    " UPDATE cache_totals SET entries = entries - 1, bytes = bytes - OLD.size"
    "  WHERE namespace_hash IN (OLD.namespace_hash, '');"
    " DELETE FROM cache_totals WHERE namespace_hash = OLD.namespace_hash AND namespace_hash <> '' AND entries <= 0;"
    " END;"
    "CREATE TRIGGER IF NOT EXISTS cache_totals_resize AFTER UPDATE OF size ON cache_entries"
    " WHEN OLD.namespace_hash = NEW.namespace_hash BEGIN"
    " UPDATE cache_totals SET bytes = bytes - OLD.size + NEW.size WHERE namespace_hash IN (NEW.namespace_hash, '');"
    " END;"
    "CREATE TRIGGER IF NOT EXISTS cache_totals_move AFTER UPDATE OF namespace_hash ON cache_entries"
    " WHEN OLD.namespace_hash <> NEW.namespace_hash BEGIN"
    " UPDATE cache_totals SET entries = entries - 1, bytes = bytes - OLD.size WHERE namespace_hash = OLD.namespace_hash;"
    " INSERT INTO cache_totals (namespace_hash, entries, bytes) VALUES (NEW.namespace_hash, 1, NEW.size)"
    "  ON CONFLICT (namespace_hash) DO UPDATE SET entries = entries + 1, bytes = bytes + excluded.bytes;"
    " UPDATE cache_totals SET bytes = bytes - OLD.size + NEW.size WHERE namespace_hash = '';"
    " DELETE FROM cache_totals WHERE namespace_hash = OLD.namespace_hash AND entries <= 0;"
    " END;";

// Counts the rows once, in one pass, and rewrites the kept totals from them.
constexpr const char* kRecountTotals =
    "DELETE FROM cache_totals;"
    "INSERT INTO cache_totals (namespace_hash, entries, bytes)"
    " SELECT namespace_hash, COUNT(*), SUM(size) FROM cache_entries WHERE namespace_hash <> '' GROUP BY namespace_hash;"
    "INSERT INTO cache_totals (namespace_hash, entries, bytes)"
    " SELECT '', COALESCE(SUM(entries), 0), COALESCE(SUM(bytes), 0) FROM cache_totals;";

constexpr std::array<const char*, static_cast<std::size_t>(Sql::Count)> kStatements = {
    // SelectPath
    "SELECT payload_path FROM cache_entries WHERE namespace_hash = ?1 AND key_hash = ?2",
    // Upsert
    "INSERT INTO cache_entries"
    " (namespace_hash, key_hash, payload_path, mime, size, expires_at, last_accessed)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"
    " ON CONFLICT (namespace_hash, key_hash) DO UPDATE SET"
    " payload_path = excluded.payload_path, mime = excluded.mime, size = excluded.size,"
    " expires_at = excluded.expires_at, last_accessed = excluded.last_accessed",
    // SelectForRead
    "SELECT payload_path, expires_at, last_accessed FROM cache_entries"
    " WHERE namespace_hash = ?1 AND key_hash = ?2",
    // Touch
    "UPDATE cache_entries SET last_accessed = ?3 WHERE namespace_hash = ?1 AND key_hash = ?2",
    // DeleteRow
    "DELETE FROM cache_entries WHERE namespace_hash = ?1 AND key_hash = ?2",
    // SelectMime
    "SELECT mime FROM cache_entries WHERE namespace_hash = ?1 AND key_hash = ?2",
    // NamespacePaths
    "SELECT payload_path FROM cache_entries WHERE namespace_hash = ?1",
    // DeleteNamespace
    "DELETE FROM cache_entries WHERE namespace_hash = ?1",
    // NamespaceStats: the kept totals; a namespace without entries has no row.
    "SELECT entries, bytes FROM cache_totals WHERE namespace_hash = ?1",
    // ExpiredPaths
    "SELECT payload_path FROM cache_entries WHERE expires_at <= ?1",
    // DeleteExpired
    "DELETE FROM cache_entries WHERE expires_at <= ?1",
    // TotalSize: the kept total of the whole store.
    "SELECT bytes FROM cache_totals WHERE namespace_hash = ''",
    // LeastRecent: one row per eviction pass, the first of the eviction index.
    "SELECT namespace_hash, key_hash, payload_path, size FROM cache_entries"
    " ORDER BY last_accessed, key_hash, namespace_hash LIMIT 1",
    // PathReferenced
    "SELECT 1 FROM cache_entries WHERE payload_path = ?1 LIMIT 1",
};

}  // namespace

std::span<const char* const> store_statements() { return kStatements; }

std::expected<std::unique_ptr<Database>, CacheError> Database::open(const std::filesystem::path& file) {
  // SQLite would create the index under the umask (often readable by all), and gives its
  // journal files the index's own mode: made private first, all of them are.
  if (auto created = platform::create_private_file(file); !created)
    return std::unexpected(CacheError::io(created.error().describe()));
  sqlite3* handle = nullptr;
  // SQLite takes UTF-8 names on every system; a path's native form is UTF-16 on Windows.
  const std::u8string name = file.u8string();
  int rc = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &handle,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // The store's own lock serialises every use, so SQLite's per-call mutex is not needed.
  std::unique_ptr<Database> db(new Database(handle));
  if (rc != SQLITE_OK) return std::unexpected(db->failure());
  sqlite3_extended_result_codes(handle, 1);
  if (sqlite3_busy_timeout(handle, static_cast<int>(kBusyTimeout.count())) != SQLITE_OK)
    return std::unexpected(db->failure());
  // Two processes creating the same fresh database can meet where SQLite refuses at once
  // instead of waiting (switching to WAL, the first CREATE); the batch is idempotent, so
  // it is run again until the busy time-out has passed.
  const auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
  for (int attempt = 0;; ++attempt) {
    auto applied = db->exec(kSchema);
    if (applied) break;
    if (!db->last_failure_was_busy() || std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(applied.error());
    db->pause_before_retry(attempt);
  }
  if (auto checked = db->check_totals(); !checked) return std::unexpected(checked.error());
  for (const char* sql : kStatements) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(handle, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK)
      return std::unexpected(db->failure());
    db->statements_.push_back(statement);
  }
  return db;
}

Database::~Database() {
  for (sqlite3_stmt* statement : statements_) sqlite3_finalize(statement);
  sqlite3_close_v2(handle_);
}

std::expected<std::pair<std::int64_t, std::int64_t>, CacheError> Database::two_integers(const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(handle_, sql, -1, &statement, nullptr) != SQLITE_OK) return std::unexpected(failure());
  std::pair<std::int64_t, std::int64_t> values{-1, -1};  // no row: never equal to a count
  int rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) values = {sqlite3_column_int64(statement, 0), sqlite3_column_int64(statement, 1)};
  sqlite3_finalize(statement);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(failure());
  return values;
}

std::expected<void, CacheError> Database::check_totals() {
  auto checked = write_transaction<bool>([&]() -> std::expected<bool, CacheError> {
    auto counted = two_integers("SELECT COUNT(*), COALESCE(SUM(size), 0) FROM cache_entries");
    if (!counted) return std::unexpected(counted.error());
    auto kept = two_integers("SELECT entries, bytes FROM cache_totals WHERE namespace_hash = ''");
    if (!kept) return std::unexpected(kept.error());
    auto parts = two_integers(
        "SELECT COALESCE(SUM(entries), 0), COALESCE(SUM(bytes), 0) FROM cache_totals WHERE namespace_hash <> ''");
    if (!parts) return std::unexpected(parts.error());
    if (*counted == *kept && *kept == *parts) return true;
    if (auto recounted = exec(kRecountTotals); !recounted) return std::unexpected(recounted.error());
    return false;
  });
  if (!checked) return std::unexpected(checked.error());
  return {};
}

CacheError Database::failure() const {
  return CacheError::database(handle_ ? sqlite3_errmsg(handle_) : "out of memory");
}

std::expected<void, CacheError> Database::exec(const char* sql) {
  if (sqlite3_exec(handle_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(failure());
  return {};
}

bool Database::last_failure_was_busy() const {
  int code = sqlite3_extended_errcode(handle_) & 0xFF;
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

void Database::pause_before_retry(int attempt) {
  // Short at first (a competing commit takes well under a millisecond), then backing off.
  std::this_thread::sleep_for(std::chrono::microseconds(100) * (1 << std::min(attempt, 6)));
}

}  // namespace lumora::cache
