/*
 * Turns operating system random bytes into hex ids: each maker fixes a byte count, `random_hex`
 * draws and encodes, and `prefixed` puts a literal in front for the ids that carry one.
 */
#include "core/ids.h"

#include <vector>

#include "core/encoding.h"

namespace lumora {

std::expected<std::string, platform::OsError> random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> buffer(bytes);
  // A failed draw returns the platform's error, so the buffer's initial zeros are never encoded as
  // an id.
  if (auto filled = platform::random_bytes(buffer); !filled) return std::unexpected(filled.error());
  return to_hex(buffer);
}

namespace {
std::expected<std::string, platform::OsError> prefixed(std::string prefix, std::size_t bytes) {
  auto digits = random_hex(bytes);
  if (!digits) return digits;
  return prefix + *digits;
}
}  // namespace

std::expected<std::string, platform::OsError> new_queue_id() { return prefixed("queue_", 12); }
std::expected<std::string, platform::OsError> new_upload_id() { return prefixed("nat_", 12); }
std::expected<std::string, platform::OsError> new_drop_id() { return random_hex(16); }
std::expected<std::string, platform::OsError> new_sign_in_value() { return random_hex(32); }
std::expected<std::string, platform::OsError> new_file_suffix() { return random_hex(8); }

}  // namespace lumora
