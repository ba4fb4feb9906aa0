#pragma once
// Where payload files live and how their names are formed. Internal to the cache module.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "cache/store.h"

namespace lumora::cache {

// One write's payload file: "payloads/<d0d1>/<d2d3>/<digest>-<suffix>.bin", written first
// under the same name ending in ".tmp".
struct PayloadName {
  std::string stored;               // relative to the cache folder, "/"-separated, ".bin"
  std::filesystem::path folder;     // absolute: the two-level sub-folder
  std::filesystem::path final_path; // absolute ".bin"
  std::filesystem::path temp_path;  // absolute ".tmp"
};

// Accepts only a digest of exactly 64 hex digits (either case) and a non-empty suffix of
// hex digits; otherwise Io "invalid cache digest" / "invalid cache suffix".
std::expected<PayloadName, CacheError> payload_name(const std::filesystem::path& cache_folder,
                                                    std::string_view digest, std::string_view suffix);

// The stored ".bin" path that a payload file name (".bin" or ".tmp") belongs to, or an
// empty text when the name is not a payload file name.
std::string stored_path_for(std::string_view relative_file);

}  // namespace lumora::cache
