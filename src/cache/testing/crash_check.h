#pragma once
// What a crash test checks after each kill, on every system: the writes the killed writer
// reported, then every key read back. A key must hold a whole value written for it, with
// the media type of that write, and never one older than its last reported write.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "cache/store.h"
#include "cache/testing/crash_values.h"

namespace lumora::cache::testing {

// How many kills a crash test makes: LUMORA_CACHE_CRASH_KILLS, or `fallback`.
inline int kill_count(int fallback) {
  const char* configured = std::getenv("LUMORA_CACHE_CRASH_KILLS");
  return configured && *configured ? std::atoi(configured) : fallback;
}

class CrashLedger {
 public:
  // Takes the writes a killed writer reported after it opened the store. Returns whether
  // it had opened it.
  bool take_reports(const std::string& reports) {
    std::size_t opened = reports.find("open\n");
    if (opened == std::string::npos) return false;
    std::istringstream lines(reports.substr(opened + 5));
    int k;
    std::uint64_t seq;
    while (lines >> k >> seq) last_committed_[k] = std::max(last_committed_[k], seq);
    return true;
  }

  // Reads every key back from `store`, counting and naming what is wrong.
  void check(CacheStore& store, int round) {
    for (int key = 0; key < kKeys; ++key) {
      auto got = store.get_entry("crash", key_name(key));
      auto mime = store.get_entry_mime("crash", key_name(key));
      if (!got || !mime) {
        ++bad_reads_;
        ADD_FAILURE() << "round " << round << " key " << key << ": "
                      << (!got ? got.error().describe() : mime.error().describe());
        continue;
      }
      if (!*got) {
        if (last_committed_.contains(key)) {
          ++lost_updates_;
          ADD_FAILURE() << "round " << round << " key " << key << " lost its committed value";
        }
        continue;
      }
      auto written = check_value(key, std::string((*got)->begin(), (*got)->end()));
      bool mime_matches =
          *mime && **mime == (written && *written % 2 == 0 ? "application/json"
                                                           : "application/octet-stream");
      if (!written || !mime_matches) {
        ++bad_reads_;
        ADD_FAILURE() << "round " << round << " key " << key
                      << " holds a value that was never written for it";
      } else if (last_committed_.contains(key) && *written < last_committed_[key]) {
        ++lost_updates_;
        ADD_FAILURE() << "round " << round << " key " << key << " went back to an older value";
      } else {
        last_committed_[key] = *written;
      }
    }
  }

  int bad_reads() const { return bad_reads_; }
  int lost_updates() const { return lost_updates_; }
  // Key -> newest write that was reported or read back.
  const std::map<int, std::uint64_t>& last_committed() const { return last_committed_; }

 private:
  std::map<int, std::uint64_t> last_committed_;
  int bad_reads_ = 0, lost_updates_ = 0;
};

}  // namespace lumora::cache::testing
