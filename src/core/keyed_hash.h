#pragma once
// SipHash, a keyed hash for tables whose keys come from outside: without the key, nobody
// can make keys that land in one place. No packaged C++ library offers it as a plain
// function (OpenSSL has it only as a MAC object, far too heavy per call for one short name).

#include <array>
#include <cstdint>
#include <string_view>

namespace lumora {

using SipKey = std::array<std::uint64_t, 2>;

// SipHash-c-d of `bytes` under `key` (c compression rounds per block, d finalisation
// rounds): SipHash-2-4 is the reference; SipHash-1-3 is the lighter one hash tables use.
std::uint64_t siphash(const SipKey& key, std::string_view bytes, int c_rounds, int d_rounds);

// SipHash-1-3 under a key drawn once per process from the system's random bytes.
std::uint64_t process_keyed_hash(std::string_view bytes);

}  // namespace lumora
