// What keeps the store's cost flat as it fills: every statement it runs is served by an
// index as written, and the byte totals it needs are kept beside the rows, not summed.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "cache/database.h"
#include "cache/store.h"
#include "cache/testing/raw_index.h"
#include "cache/testing/store_fixture.h"
#include "cache/testing/test_support.h"
#include "cache/text.h"

namespace lumora::cache {
namespace {

using testing::ManualClock;
using testing::ScratchFolder;
using Index = testing::RawIndex;

class ScaleTest : public testing::StoreFixture {
 protected:
  void put(std::string_view ns, std::string_view key, std::size_t length, std::int64_t ttl = 600) {
    auto done = store_->put_entry(ns, key, Bytes(length, 0x61), "text/plain", ttl);
    ASSERT_TRUE(done) << done.error().describe();
  }
  // What namespace_stats says of each namespace and of the whole store must be what the
  // rows themselves add up to; eviction runs on the same kept total.
  void expect_totals_match_rows(const std::string& step) {
    SCOPED_TRACE(step);
    Index index(folder_.path());
    for (std::string ns : {"a", "b"}) {
      auto stats = store_->namespace_stats(ns);
      ASSERT_TRUE(stats) << stats.error().describe();
      auto counted = index.rows("SELECT COUNT(*), COALESCE(SUM(size), 0) FROM cache_entries WHERE namespace_hash = '" +
                                sha256_hex(ns) + "'");
      EXPECT_EQ(std::to_string(stats->entries), counted[0][0]) << "namespace " << ns;
      EXPECT_EQ(std::to_string(stats->bytes), counted[0][1]) << "namespace " << ns;
    }
    EXPECT_EQ(index.one("SELECT bytes FROM cache_totals WHERE namespace_hash = ''"),
              index.one("SELECT COALESCE(SUM(size), 0) FROM cache_entries"));
  }
};

// A plan line that reads cache_entries must search it through an index. The one ordered
// read (the eviction's oldest entry) walks an index in order and stops at its first row,
// which the plan also shows as a scan of that index.
TEST_F(ScaleTest, EveryStatementOfTheStoreIsServedByAnIndex) {
  Index index(folder_.path());
  for (const char* sql : store_statements()) {
    const std::string text(sql);
    const bool first_row_only = text.ends_with("LIMIT 1");
    for (const auto& row : index.rows("EXPLAIN QUERY PLAN " + text)) {
      const std::string& detail = row.back();
      EXPECT_EQ(detail.find("TEMP B-TREE"), std::string::npos) << text << "\n  " << detail;
      if (detail.find("cache_entries") == std::string::npos) continue;
      const bool searched = detail.starts_with("SEARCH ") && detail.find(" USING ") != std::string::npos;
      const bool index_walk = first_row_only && detail.starts_with("SCAN ") && detail.find(" INDEX ") != std::string::npos;
      EXPECT_TRUE(searched || index_walk) << text << "\n  " << detail;
    }
  }
}

TEST_F(ScaleTest, KeptTotalsFollowEveryChange) {
  struct Step {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Step> steps = {
      {"puts", [&] {
         put("a", "1", 10);
         put("a", "2", 200);
         put("b", "1", 3000);
       }},
      {"overwrite with another size", [&] { put("a", "2", 7); }},
      {"delete", [&] { ASSERT_TRUE(store_->delete_entry("a", "1").value()); }},
      {"expired entry read", [&] {
         put("a", "short", 50, 1);
         clock_.set(clock_.get() + 2);
         EXPECT_EQ(store_->get_entry("a", "short").value(), std::nullopt);
       }},
      {"expired entries pruned", [&] {
         put("b", "short", 60, 1);
         clock_.set(clock_.get() + 2);
         EXPECT_EQ(store_->prune().value(), 1u);
       }},
      {"eviction above the limit", [&] {
         put("b", "big", 10);
         // Sizes recorded in the index stand for a full cache without writing a gigabyte.
         Index(folder_.path()).exec("UPDATE cache_entries SET size = " + std::to_string(kCacheByteLimit) +
                                    " WHERE key_hash = '" + sha256_hex("big") + "'");
         clock_.set(clock_.get() + 1);
         put("a", "new", 5);
         EXPECT_GE(store_->prune().value(), 1u);
       }},
      {"clear", [&] { EXPECT_GE(store_->clear_namespace("a").value(), 1u); }},
      {"reopen", [&] { reopen(); }},
  };
  for (const Step& step : steps) {
    step.run();
    expect_totals_match_rows(step.name);
  }
}

// A file that an earlier version wrote has no kept totals, or totals that writes without
// them left behind: opening counts the rows once and keeps counting from there.
TEST_F(ScaleTest, OpeningRecountsTotalsThatAreMissingOrWrong) {
  put("a", "1", 100);
  put("b", "1", 1000);
  const std::vector<std::pair<const char*, std::string>> damages = {
      {"wrong", "UPDATE cache_totals SET bytes = bytes + 12345, entries = 0"},
      {"row missing", "DELETE FROM cache_totals WHERE namespace_hash <> ''"},
      {"table missing", "DROP TABLE cache_totals"},
  };
  for (const auto& [name, damage] : damages) {
    store_.reset();
    Index(folder_.path()).exec(damage);
    reopen();
    expect_totals_match_rows(name);
    put("a", std::string("after ") + name, 10);
    expect_totals_match_rows(std::string(name) + ", then a put");
  }
}

// The index file as the previous version made it: the same table and its two indexes,
// nothing else. It opens unchanged, reads, counts and evicts.
TEST_F(ScaleTest, AStoreOfThePreviousLayoutOpensAndReads) {
  put("a", "kept", 40);
  put("b", "other", 4);
  store_.reset();
  {
    Index index(folder_.path());
    for (const auto& row : index.rows("SELECT type, name FROM sqlite_master WHERE name NOT IN ("
                                      "'cache_entries', 'cache_entries_expiry', 'cache_entries_lru')"
                                      " AND name NOT LIKE 'sqlite_autoindex_%'"))
      index.exec("DROP " + row[0] + " IF EXISTS " + row[1]);
    EXPECT_EQ(index.one("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master ORDER BY name)"),
              "cache_entries,cache_entries_expiry,cache_entries_lru,sqlite_autoindex_cache_entries_1");
  }
  reopen();
  EXPECT_EQ(store_->get_entry("a", "kept").value(), Bytes(40, 0x61));
  EXPECT_EQ(store_->namespace_stats("a").value().bytes, 40 + kPayloadOverhead);
  expect_totals_match_rows("previous layout");
}

}  // namespace
}  // namespace lumora::cache
