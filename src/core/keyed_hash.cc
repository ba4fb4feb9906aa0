/*
 * Computes SipHash: the key seeds four state words, the message is absorbed in 8-byte blocks, and
 * closing rounds mix the state before it is folded into 64 bits. `process_keyed_hash` runs it
 * under a key drawn on first use.
 */
#include "core/keyed_hash.h"

#include <bit>
#include <cstring>
#include <span>

#include "core/check.h"
#include "platform/platform.h"

namespace lumora {
namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  }
  void absorb(std::uint64_t block, int rounds) {
    v3 ^= block;
    for (int i = 0; i < rounds; ++i) round();
    v0 ^= block;
  }
};

std::uint64_t load_le(const char* bytes, std::size_t count) {
  std::uint64_t value = 0;
  // Through unsigned char, so a byte of 0x80 or more is not sign-extended over the higher bytes.
  for (std::size_t i = 0; i < count; ++i) value |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
  return value;
}

SipKey draw_process_key() {
  std::array<std::uint8_t, 16> bytes{};
  // getrandom fails only on kernels older than any this runs on; a table keyed by a known
  // value would be open to the very names this key keeps out.
  LUMORA_CHECK(platform::random_bytes(bytes).has_value());
  SipKey key{};
  std::memcpy(key.data(), bytes.data(), bytes.size());
  return key;
}

}  // namespace

std::uint64_t siphash(const SipKey& key, std::string_view bytes, int c_rounds, int d_rounds) {
  SipState s{key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL, key[0] ^ 0x6c7967656e657261ULL,
             key[1] ^ 0x7465646279746573ULL};
  const std::size_t whole = bytes.size() & ~std::size_t{7};
  for (std::size_t at = 0; at < whole; at += 8) s.absorb(load_le(bytes.data() + at, 8), c_rounds);
  // The low 8 bits of the length sit above the 0 to 7 leftover bytes: a 15-byte message leaves 7
  // in bits 0 to 55 and puts 15 in bits 56 to 63.
  const std::uint64_t last = (std::uint64_t{bytes.size()} << 56) | load_le(bytes.data() + whole, bytes.size() - whole);
  s.absorb(last, c_rounds);
  s.v2 ^= 0xff;
  for (int i = 0; i < d_rounds; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t process_keyed_hash(std::string_view bytes) {
  // Initialised once, even under concurrent first calls. Hashes differ between processes, so they
  // must not be stored.
  static const SipKey key = draw_process_key();
  return siphash(key, bytes, 1, 3);
}

}  // namespace lumora
