#pragma once
// Identifiers drawn from the operating system's cryptographic random generator,
// written as lowercase hex (two digits per byte, high nibble first).

#include <cstddef>
#include <expected>
#include <string>

#include "platform/platform.h"

namespace lumora {

// `bytes` random bytes as 2 * bytes hex digits.
std::expected<std::string, platform::OsError> random_hex(std::size_t bytes);

std::expected<std::string, platform::OsError> new_queue_id();      // "queue_" + 24 digits
std::expected<std::string, platform::OsError> new_upload_id();     // "nat_" + 24 digits
std::expected<std::string, platform::OsError> new_drop_id();       // 32 digits
std::expected<std::string, platform::OsError> new_sign_in_value(); // 64 digits
std::expected<std::string, platform::OsError> new_file_suffix();   // 16 digits

}  // namespace lumora
