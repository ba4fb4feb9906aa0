#pragma once
// Test doubles for the cache: a protector that needs no keyring, a scratch folder, and a
// clock the test moves by hand.

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "cache/store.h"
#include "core/testing/scratch_folder.h"

namespace lumora::cache::testing {

// Stands in for the keyring in tests of the logic above it: the blob is a marker and the
// secret with every byte inverted, so it is not the secret in the clear, any process can
// open it, and a foreign blob is refused.
inline KeyProtector fake_protector() {
  static constexpr std::string_view kMarker = "TEST-PROTECTED:";
  return KeyProtector{
      .protect =
          [](std::span<const std::uint8_t> secret) -> std::expected<Bytes, platform::OsError> {
        Bytes blob(kMarker.begin(), kMarker.end());
        for (std::uint8_t b : secret) blob.push_back(static_cast<std::uint8_t>(~b));
        return blob;
      },
      .unprotect =
          [](std::span<const std::uint8_t> blob) -> std::expected<Bytes, platform::OsError> {
        if (blob.size() < kMarker.size() ||
            std::string_view(reinterpret_cast<const char*>(blob.data()), kMarker.size()) != kMarker)
          return std::unexpected(platform::OsError{0, "data protection", "not a test blob"});
        Bytes secret;
        for (std::uint8_t b : blob.subspan(kMarker.size())) secret.push_back(static_cast<std::uint8_t>(~b));
        return secret;
      },
  };
}

using ::lumora::test_support::ScratchFolder;

// A clock the test sets; shared so the store and the test see the same time.
struct ManualClock {
  std::shared_ptr<std::atomic<std::int64_t>> seconds = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000);
  void set(std::int64_t value) { seconds->store(value); }
  std::int64_t get() const { return seconds->load(); }
  CacheClock as_clock() const {
    return [s = seconds]() -> std::expected<std::uint64_t, ClockError> {
      std::int64_t v = s->load();
      if (v < 0) return std::unexpected(ClockError::BeforeEpoch);
      return static_cast<std::uint64_t>(v);
    };
  }
};

}  // namespace lumora::cache::testing
