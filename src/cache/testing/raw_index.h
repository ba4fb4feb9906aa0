/*
 * Opens metadata.sqlite3 over a separate SQLite connection and passes a test's SQL straight to it:
 * exec() for statements without results, rows() for queries read back as text, and one() for a
 * single cell.
 */
#pragma once
// The cache's index as another program sees it, for tests that look at and tamper with
// its rows.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

namespace lumora::cache::testing {

class RawIndex {
 public:
  explicit RawIndex(const std::filesystem::path& folder) {
    sqlite3_open(reinterpret_cast<const char*>((folder / "metadata.sqlite3").u8string().c_str()), &db_);
    // Waits up to five seconds for another connection's lock instead of failing at once.
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawIndex() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* message = nullptr;
    // A failed ASSERT leaves only this method; the calling test continues.
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << message << "\n" << sql;
  }
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        auto* t = sqlite3_column_text(s, i);
        // SQL NULL has no text pointer, so it is shown as the word NULL.
        row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      out.push_back(row);
    }
    sqlite3_finalize(s);
    return out;
  }
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? "" : r[0][0];
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace lumora::cache::testing
