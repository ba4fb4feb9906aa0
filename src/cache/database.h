#pragma once
// The index database under the store's lock: one SQLite connection, its prepared
// statements, and write transactions that wait out other processes' writes.
// Internal to the cache module.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/store.h"

namespace lumora::cache {

// A prepared statement in use: bind, step, read; reset when it leaves scope so that no
// read snapshot outlives the call that took it.
class Query {
 public:
  explicit Query(sqlite3_stmt* statement) : statement_(statement) {}
  ~Query() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Query& bind(int index, std::string_view text) {
    sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    return *this;
  }
  Query& bind(int index, std::int64_t value) {
    sqlite3_bind_int64(statement_, index, value);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(statement_); }

  bool is_integer(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_INTEGER; }
  bool is_text(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_TEXT; }
  std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
  std::string text(int column) const {
    auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return data ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
                : std::string();
  }

 private:
  sqlite3_stmt* statement_;
};

enum class Sql {
  SelectPath,
  Upsert,
  SelectForRead,
  Touch,
  DeleteRow,
  SelectMime,
  NamespacePaths,
  DeleteNamespace,
  NamespaceStats,
  ExpiredPaths,
  DeleteExpired,
  TotalSize,
  LeastRecent,
  PathReferenced,
  Count,
};

class Database {
 public:
  // Opens (creating) the file, sets the busy time-out and applies the schema batch.
  static std::expected<std::unique_ptr<Database>, CacheError> open(const std::filesystem::path& file);
  ~Database();

  Query query(Sql which) { return Query(statements_[static_cast<std::size_t>(which)]); }

  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::uint64_t changes() const { return static_cast<std::uint64_t>(sqlite3_changes64(handle_)); }
  // The Database error for the connection's last failure.
  CacheError failure() const;
  // Runs a statement batch without results.
  std::expected<void, CacheError> exec(const char* sql);

  // Runs `body` inside one deferred transaction and commits. When another process holds
  // the write lock or has committed since this transaction read, SQLite reports busy;
  // the transaction is then rolled back and run again, for as long as the busy time-out.
  // Any other failure rolls back and is returned.
  template <class T, class Body>
  std::expected<T, CacheError> write_transaction(Body body);

 private:
  explicit Database(sqlite3* handle) : handle_(handle) {}
  bool last_failure_was_busy() const;
  // The kept totals against the rows, at open: one pass over the table (the only one the
  // store makes), and a recount from the rows when the totals are missing or differ, as
  // in a file an earlier version wrote before totals were kept.
  std::expected<void, CacheError> check_totals();
  // The first row of a two-column integer query; {-1, -1} when there is none.
  std::expected<std::pair<std::int64_t, std::int64_t>, CacheError> two_integers(const char* sql);
  void rollback() { sqlite3_exec(handle_, "ROLLBACK", nullptr, nullptr, nullptr); }
  void pause_before_retry(int attempt);

  sqlite3* handle_;
  std::vector<sqlite3_stmt*> statements_;
};

// The text of every statement the store prepares, for checking how SQLite runs them.
std::span<const char* const> store_statements();

inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

template <class T, class Body>
std::expected<T, CacheError> Database::write_transaction(Body body) {
  const auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
  for (int attempt = 0;; ++attempt) {
    std::expected<T, CacheError> result = [&]() -> std::expected<T, CacheError> {
      if (auto begun = exec("BEGIN DEFERRED"); !begun) return std::unexpected(begun.error());
      return body();
    }();
    if (result) {
      if (exec("COMMIT")) return result;
    }
    bool busy = (result || result.error().kind == CacheErrorKind::Database) && last_failure_was_busy();
    CacheError error = result ? failure() : result.error();
    if (!sqlite3_get_autocommit(handle_)) rollback();
    if (!busy || std::chrono::steady_clock::now() >= deadline) return std::unexpected(error);
    pause_before_retry(attempt);
  }
}

}  // namespace lumora::cache
