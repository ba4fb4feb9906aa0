#pragma once
// Member names that all have one std::hash value, made as someone who wants to stall a
// hash table would make them. libstdc++ hashes strings with a MurmurHash64A-like function
// and a fixed seed; every step of it can be undone. For a 16-byte name, the state after
// the first 8-byte block follows from the block, and the one second block that brings that
// state to a chosen value can be solved for. Keeping only names whose second block is
// printable JSON text (no quote, no backslash) leaves about one name in 3 300 tries, so a
// few thousand names take well under a second.
// For tests and benchmarks only.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace lumora::testing {

namespace colliding_detail {

inline constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995ULL;
inline constexpr std::uint64_t kSeed = 0xc70f6907ULL;  // std::hash<std::string>'s seed

// The inverse of an odd number modulo 2^64, by Newton's iteration.
constexpr std::uint64_t inverse(std::uint64_t odd) {
  std::uint64_t x = odd;  // right to 3 bits
  for (int i = 0; i < 5; ++i) x *= 2 - odd * x;
  return x;
}
inline constexpr std::uint64_t kMulInverse = inverse(kMul);
static_assert(kMul * kMulInverse == 1);

// v ^ (v >> 47) undoes itself: the top 17 bits are unchanged, and they are all it shifts in.
constexpr std::uint64_t shift_mix(std::uint64_t v) { return v ^ (v >> 47); }
// What one 8-byte block adds to the state, and the block that adds a given value.
constexpr std::uint64_t mix_block(std::uint64_t block) { return shift_mix(block * kMul) * kMul; }
constexpr std::uint64_t unmix_block(std::uint64_t mixed) { return shift_mix(mixed * kMulInverse) * kMulInverse; }

inline std::uint64_t load(const char* bytes) {
  std::uint64_t value;
  std::memcpy(&value, bytes, 8);  // little-endian, as the hash reads it on x86-64
  return value;
}

inline bool json_printable(const char* bytes) {
  for (int i = 0; i < 8; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace colliding_detail

// `count` distinct printable 16-byte names with one 64-bit std::hash<std::string_view>
// value (libstdc++ on a 64-bit little-endian machine).
inline std::vector<std::string> names_with_one_std_hash(std::size_t count) {
  using namespace colliding_detail;
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
  // The state every name is brought to after its two blocks; the value is arbitrary.
  const std::uint64_t target = 0x6c756d6f72612121ULL;
  const std::uint64_t start = kSeed ^ (16 * kMul);
  std::vector<std::string> names;
  names.reserve(count);
  char name[16];
  for (std::uint64_t counter = 0; names.size() < count; ++counter) {
    for (int i = 0; i < 8; ++i) name[i] = kDigits[(counter >> (6 * i)) & 63];
    const std::uint64_t after_first = (start ^ mix_block(load(name))) * kMul;
    const std::uint64_t second = unmix_block((target * kMulInverse) ^ after_first);
    std::memcpy(name + 8, &second, 8);
    if (json_printable(name + 8)) names.emplace_back(name, 16);
  }
  return names;
}

}  // namespace lumora::testing
