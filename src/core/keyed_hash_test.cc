#include "core/keyed_hash.h"

#include <string>

#include <gtest/gtest.h>

namespace lumora {
namespace {

// The reference vectors of SipHash-2-4 (key 00 01 .. 0f, message 00 01 .. of each length),
// which check the rounds, the padding of the last block and the finalisation that the
// lighter SipHash-1-3 shares.
TEST(KeyedHashTest, SipHash24MatchesTheReferenceVectors) {
  const SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  std::string message;
  for (int i = 0; i < 15; ++i) message += static_cast<char>(i);
  struct Case {
    std::size_t length;
    std::uint64_t hash;
  } cases[] = {{0, 0x726fdb47dd0e0e31ULL}, {8, 0x93f5f5799a932462ULL}, {15, 0xa129ca6149be45e5ULL}};
  for (const Case& c : cases)
    EXPECT_EQ(siphash(key, std::string_view(message).substr(0, c.length), 2, 4), c.hash) << c.length << " bytes";
}

}  // namespace
}  // namespace lumora
