#pragma once
// The values the crash tests write and check: each names its key and its write number and
// is the only value with both, so a reader tells a whole value of the right key from
// anything else. Shared by the writers that get killed and the tests that check after them,
// together with the writers' loop itself.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "cache/store.h"
#include "core/encoding.h"
#include "cache/testing/test_support.h"

namespace lumora::cache::testing {

constexpr int kKeys = 12;

inline std::string key_name(int k) { return "entry-" + std::to_string(k); }

// The one value that write number `seq` of key `k` stores: self-describing, so a reader
// can tell a whole value of the right key from anything else.
inline std::string value_for(int k, std::uint64_t seq) {
  std::mt19937_64 random(seq * 131 + static_cast<std::uint64_t>(k));
  std::size_t length = 10 + random() % 30000;
  std::string filler(length, ' ');
  for (char& c : filler) c = static_cast<char>('a' + random() % 26);
  return "{\"k\":" + std::to_string(k) + ",\"s\":" + std::to_string(seq) + ",\"p\":\"" + filler + "\"}";
}

// The write number that `value` claims for key `k`, if it is exactly that write's value.
inline std::optional<std::uint64_t> check_value(int k, const std::string& value) {
  std::string prefix = "{\"k\":" + std::to_string(k) + ",\"s\":";
  if (!value.starts_with(prefix)) return std::nullopt;
  std::uint64_t seq = std::strtoull(value.c_str() + prefix.size(), nullptr, 10);
  if (value != value_for(k, seq)) return std::nullopt;
  return seq;
}

inline OpenOptions test_options() { return OpenOptions{fake_protector(), &unix_seconds_now}; }

// What a writer process does until it is killed: opens the store in `folder`, reports
// "open\n", then writes and rewrites random entries (JSON and bytes in turn), reporting each
// committed write as "<key> <seq>\n". `report(line)` must hand a line on whole (one write
// per line, so lines never tear in a pipe) and say whether it could. Returns only on
// failure, with the exit code the writer ends with: 3 the store did not open, 4 a write
// failed, 5 a report failed.
template <class Report>
int write_until_killed(const std::filesystem::path& folder, std::uint64_t first_seq, Report report) {
  auto store = open_store(folder, test_options());
  if (!store) return 3;
  if (!report(std::string_view("open\n"))) return 5;
  std::mt19937 random(static_cast<unsigned>(first_seq));
  for (std::uint64_t seq = first_seq;; ++seq) {
    int k = static_cast<int>(random() % kKeys);
    std::string value = value_for(k, seq);
    bool ok = seq % 2 == 0
                  ? (*store)->put_json_entry("crash", key_name(k), value, 3600).has_value()
                  : (*store)->put_entry("crash", key_name(k), as_bytes(value), "application/octet-stream", 3600)
                        .has_value();
    if (!ok) return 4;
    std::string line = std::to_string(k) + " " + std::to_string(seq) + "\n";
    if (!report(std::string_view(line))) return 5;
  }
}

}  // namespace lumora::cache::testing
