#pragma once
// The encrypted peer of the cache benchmark: SQLCipher keeping each value as a blob in one
// encrypted database (WAL, synchronous NORMAL, as the store's index).
//
// SQLCipher exports the same symbols as SQLite, which the store uses from the same
// process. It is therefore not linked but loaded on its own (RTLD_LOCAL, so the store
// keeps SQLite's symbols; RTLD_DEEPBIND, so SQLCipher's calls into itself stay inside
// it), and every call below goes through the handles taken from that library.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace lumora::bench {

class SqlCipherPeer {
 public:
  // Loads the library, creates `file` keyed with a random 256-bit raw key through
  // sqlite3_key, and checks that the build is SQLCipher's. Exits with a message when any
  // of it fails: a benchmark against a peer that is not there would measure nothing.
  explicit SqlCipherPeer(const std::filesystem::path& file);
  ~SqlCipherPeer();
  SqlCipherPeer(const SqlCipherPeer&) = delete;
  SqlCipherPeer& operator=(const SqlCipherPeer&) = delete;

  void put(const std::string& key, std::span<const std::uint8_t> value, const std::string& mime);
  std::vector<std::uint8_t> get(const std::string& key);

  // What the library calls itself ("PRAGMA cipher_version").
  const std::string& version() const { return version_; }
  // True when the file on disk neither starts with SQLite's plain header nor opens with
  // the system's SQLite: its pages are encrypted.
  bool file_is_encrypted() const;

 private:
  struct Api;
  std::filesystem::path file_;
  void* library_ = nullptr;
  Api* api_ = nullptr;
  void* db_ = nullptr;
  void* upsert_ = nullptr;
  void* select_ = nullptr;
  std::string version_;
};

}  // namespace lumora::bench
