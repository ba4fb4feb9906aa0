/*
 * Runs a key-to-blob cache on SQLCipher through function pointers looked up at run time. The
 * constructor works in a fixed order: load the library, resolve its entry points, open the file,
 * set the key, create the table, confirm the cipher version, then prepare one insert and one
 * select. put and get reuse those two statements, binding, stepping and resetting one per call. A
 * failure detected on the way ends the process through fail, so callers get no error value to
 * handle.
 */
#include "sqlcipher_peer.h"

#include <dlfcn.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

namespace lumora::bench {

// The entry points the peer uses, all taken from SQLCipher's own library. The types are
// SQLite's: SQLCipher keeps its interface and adds sqlite3_key.
struct SqlCipherPeer::Api {
  decltype(&sqlite3_open_v2) open_v2;
  decltype(&sqlite3_close_v2) close_v2;
  decltype(&sqlite3_exec) exec;
  decltype(&sqlite3_prepare_v2) prepare_v2;
  decltype(&sqlite3_finalize) finalize;
  decltype(&sqlite3_step) step;
  decltype(&sqlite3_reset) reset;
  decltype(&sqlite3_bind_text) bind_text;
  decltype(&sqlite3_bind_blob) bind_blob;
  decltype(&sqlite3_column_blob) column_blob;
  decltype(&sqlite3_column_bytes) column_bytes;
  decltype(&sqlite3_column_text) column_text;
  decltype(&sqlite3_errmsg) errmsg;
  // Spelled out by hand, while the other fields take their types from the declarations in
  // sqlite3.h.
  int (*key)(sqlite3*, const void*, int);
};

namespace {

// Being noreturn, it lets callers go on without an else branch: whatever follows a check may rely
// on it having passed.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "SQLCipher peer: %s\n", what.c_str());
  std::exit(1);
}

// F is the type of the Api field being filled, so the cast from dlsym's untyped pointer matches
// the way the field is later called.
template <class F>
F symbol(void* library, const char* name) {
  void* found = ::dlsym(library, name);
  if (!found) fail(std::string("no ") + name + " in " + LUMORA_SQLCIPHER_LIBRARY);
  return reinterpret_cast<F>(found);
}

}  // namespace

SqlCipherPeer::SqlCipherPeer(const std::filesystem::path& file) : file_(file), api_(new Api) {
  // RTLD_NOW resolves the library's own undefined functions here, so a missing dependency is
  // reported by this check and not at a later call.
  library_ = ::dlopen(LUMORA_SQLCIPHER_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
  if (!library_) fail(std::string("cannot load ") + LUMORA_SQLCIPHER_LIBRARY + ": " + ::dlerror() +
                      " (scripts/install-deps installs libsqlcipher-dev)");
  api_->open_v2 = symbol<decltype(api_->open_v2)>(library_, "sqlite3_open_v2");
  api_->close_v2 = symbol<decltype(api_->close_v2)>(library_, "sqlite3_close_v2");
  api_->exec = symbol<decltype(api_->exec)>(library_, "sqlite3_exec");
  api_->prepare_v2 = symbol<decltype(api_->prepare_v2)>(library_, "sqlite3_prepare_v2");
  api_->finalize = symbol<decltype(api_->finalize)>(library_, "sqlite3_finalize");
  api_->step = symbol<decltype(api_->step)>(library_, "sqlite3_step");
  api_->reset = symbol<decltype(api_->reset)>(library_, "sqlite3_reset");
  api_->bind_text = symbol<decltype(api_->bind_text)>(library_, "sqlite3_bind_text");
  api_->bind_blob = symbol<decltype(api_->bind_blob)>(library_, "sqlite3_bind_blob");
  api_->column_blob = symbol<decltype(api_->column_blob)>(library_, "sqlite3_column_blob");
  api_->column_bytes = symbol<decltype(api_->column_bytes)>(library_, "sqlite3_column_bytes");
  api_->column_text = symbol<decltype(api_->column_text)>(library_, "sqlite3_column_text");
  api_->errmsg = symbol<decltype(api_->errmsg)>(library_, "sqlite3_errmsg");
  // Only SQLCipher has it: its presence alone tells the library apart from SQLite.
  api_->key = symbol<decltype(api_->key)>(library_, "sqlite3_key");

  sqlite3* db = nullptr;
  if (api_->open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
    fail("cannot create " + file.string());
  db_ = db;
  // A random raw 256-bit key, as the store's master key: "x'<64 hex digits>'" is taken
  // as the key itself, with no passphrase derivation.
  std::random_device random;
  // The finished literal is 67 characters long: x and a quote, 64 hex digits from 32 random bytes,
  // and the closing quote. The key is kept nowhere else, so the file cannot be opened again after
  // this connection closes.
  std::string key = "x'";
  for (int i = 0; i < 32; ++i) {
    // Two digits and the terminating NUL; a byte of 7 becomes "07", which keeps the digit count at
    // 64.
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", random() & 0xff);
    key += hex;
  }
  key += "'";
  // The key has to be set before the first statement reads or writes the database, because pages
  // are encrypted and decrypted with it from then on.
  if (api_->key(db, key.data(), static_cast<int>(key.size())) != SQLITE_OK) fail("sqlite3_key failed");
  auto exec = [&](const char* sql) {
    if (api_->exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(std::string(sql) + ": " + api_->errmsg(db));
  };
  // These are the first statements to touch the file, so they already run under the key.
  exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
       "CREATE TABLE IF NOT EXISTS cache (k TEXT PRIMARY KEY, v BLOB NOT NULL, mime TEXT NOT NULL)");

  sqlite3_stmt* version = nullptr;
  if (api_->prepare_v2(db, "PRAGMA cipher_version", -1, &version, nullptr) == SQLITE_OK &&
      api_->step(version) == SQLITE_ROW)
    version_ = reinterpret_cast<const char*>(api_->column_text(version, 0));
  // The text belongs to the statement, so version_ took its copy before this. If prepare failed,
  // the pointer is still null and finalize does nothing.
  api_->finalize(version);
  if (version_.empty()) fail(std::string(LUMORA_SQLCIPHER_LIBRARY) + " does not answer PRAGMA cipher_version");

  sqlite3_stmt* statement = nullptr;
  if (api_->prepare_v2(db,
                       // Debian's SQLCipher is built on an SQLite older than upsert.
                       "INSERT OR REPLACE INTO cache (k, v, mime) VALUES (?1, ?2, ?3)",
                       -1, &statement, nullptr) != SQLITE_OK)
    fail(std::string("prepare: ") + api_->errmsg(db));
  // Both statements are compiled once and kept for the peer's lifetime, so put and get do not pay
  // for parsing SQL on each call.
  upsert_ = statement;
  if (api_->prepare_v2(db, "SELECT v FROM cache WHERE k = ?1", -1, &statement, nullptr) != SQLITE_OK)
    fail(std::string("prepare: ") + api_->errmsg(db));
  select_ = statement;
}

// The statements go before the connection they belong to, and the function table goes last because
// the three calls above it are made through it.
SqlCipherPeer::~SqlCipherPeer() {
  api_->finalize(static_cast<sqlite3_stmt*>(upsert_));
  api_->finalize(static_cast<sqlite3_stmt*>(select_));
  api_->close_v2(static_cast<sqlite3*>(db_));
  delete api_;
  // The library stays loaded: SQLCipher registers process-wide state on first use.
}

// Storing a key that already exists replaces its row, since k is the primary key. SQLITE_STATIC
// makes SQLite use the caller's buffers without copying them; that holds because they outlive the
// step. The stale pointers left bound afterwards are replaced by the next put before it steps.
void SqlCipherPeer::put(const std::string& key, std::span<const std::uint8_t> value, const std::string& mime) {
  auto* statement = static_cast<sqlite3_stmt*>(upsert_);
  api_->bind_text(statement, 1, key.c_str(), -1, SQLITE_STATIC);
  api_->bind_blob(statement, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
  api_->bind_text(statement, 3, mime.c_str(), -1, SQLITE_STATIC);
  if (api_->step(statement) != SQLITE_DONE) fail(std::string("put: ") + api_->errmsg(static_cast<sqlite3*>(db_)));
  // A statement that has been stepped must be reset before it accepts new bindings.
  api_->reset(statement);
}

// A key without a row ends the process, so an empty vector can only come from a stored value of
// length zero.
std::vector<std::uint8_t> SqlCipherPeer::get(const std::string& key) {
  auto* statement = static_cast<sqlite3_stmt*>(select_);
  api_->bind_text(statement, 1, key.c_str(), -1, SQLITE_STATIC);
  if (api_->step(statement) != SQLITE_ROW) fail("get: no row for " + key);
  const auto* data = static_cast<const std::uint8_t*>(api_->column_blob(statement, 0));
  // The blob's memory is SQLite's and is valid only until the statement is reset, so the bytes are
  // copied out first. The reset then also ends the read that the open row was holding.
  std::vector<std::uint8_t> value(data, data + api_->column_bytes(statement, 0));
  api_->reset(statement);
  return value;
}

bool SqlCipherPeer::file_is_encrypted() const {
  char header[16] = {};
  std::ifstream(file_, std::ios::binary).read(header, sizeof header);
  // The text has 15 characters; comparing 16 bytes includes its terminating NUL, which is part of
  // SQLite's header. header starts zeroed, so a short read leaves defined bytes to compare.
  if (std::memcmp(header, "SQLite format 3", 16) == 0) return false;
  // The system's SQLite, which the store uses, must not be able to read it either.
  sqlite3* plain = nullptr;
  // These calls use the linked SQLite directly, not api_. Opening alone reads nothing from the
  // file, so the query on sqlite_master is what makes SQLite parse the first page.
  bool readable = sqlite3_open_v2(file_.c_str(), &plain, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
                  sqlite3_exec(plain, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close_v2(plain);
  return !readable;
}

}  // namespace lumora::bench
