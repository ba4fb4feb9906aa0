#include "cache/payload_files.h"

#include <algorithm>

namespace lumora::cache {
namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::expected<PayloadName, CacheError> payload_name(const std::filesystem::path& cache_folder,
                                                    std::string_view digest, std::string_view suffix) {
  if (digest.size() != 64 || !std::all_of(digest.begin(), digest.end(), is_hex_digit))
    return std::unexpected(CacheError::io("invalid cache digest"));
  if (suffix.empty() || !std::all_of(suffix.begin(), suffix.end(), is_hex_digit))
    return std::unexpected(CacheError::io("invalid cache suffix"));
  std::string first(digest.substr(0, 2));
  std::string second(digest.substr(2, 2));
  std::string base = std::string(digest) + "-" + std::string(suffix);
  PayloadName name;
  name.stored = "payloads/" + first + "/" + second + "/" + base + ".bin";
  name.folder = cache_folder / "payloads" / first / second;
  name.final_path = name.folder / (base + ".bin");
  name.temp_path = name.folder / (base + ".tmp");
  return name;
}

std::string stored_path_for(std::string_view relative_file) {
  constexpr std::string_view bin = ".bin";
  constexpr std::string_view tmp = ".tmp";
  if (relative_file.ends_with(bin)) return std::string(relative_file);
  if (relative_file.ends_with(tmp)) {
    std::string stored(relative_file.substr(0, relative_file.size() - tmp.size()));
    return stored + std::string(bin);
  }
  return {};
}

std::expected<std::filesystem::path, CacheError> resolve_payload_path(
    const std::filesystem::path& cache_folder, std::string_view stored_path) {
  const auto invalid = std::unexpected(CacheError::of(CacheErrorKind::InvalidMetadata));
  // Stored paths use "/" only; a backslash or NUL means the row was not written by us
  // (and would be a separator or a terminator somewhere else).
  if (stored_path.empty() || stored_path.find('\\') != std::string_view::npos ||
      stored_path.find('\0') != std::string_view::npos)
    return invalid;
  std::filesystem::path relative{std::string(stored_path)};
  if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory())
    return invalid;
  for (const auto& component : relative) {
    if (component.empty() || component == "." || component == ".." || component.has_root_name() ||
        component.has_root_directory())
      return invalid;
  }
  std::filesystem::path joined = cache_folder / relative;
  // Component by component: the joined path must continue "<folder>/payloads/".
  std::filesystem::path payloads = cache_folder / "payloads";
  auto [p, j] = std::mismatch(payloads.begin(), payloads.end(), joined.begin(), joined.end());
  if (p != payloads.end()) return invalid;
  if (j == joined.end()) return invalid;  // the payloads folder itself is not a payload
  return joined;
}

}  // namespace lumora::cache
