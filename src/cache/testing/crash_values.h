#pragma once
// The values the crash tests write and check: each names its key and its write number and
// is the only value with both, so a reader tells a whole value of the right key from
// anything else. Shared by the writers that get killed and the tests that check after them.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>

#include "cache/store.h"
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

}  // namespace lumora::cache::testing
