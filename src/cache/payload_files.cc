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
  // Stored paths use "/" only: a backslash or NUL means the row was not written by us (and
  // would be a separator or a terminator elsewhere). Read as "/"-separated components,
  // every one must be a plain name and the first must be "payloads", followed by at least
  // one more; so nothing absolute, no ".", no "..", nothing outside "<folder>/payloads".
  if (stored_path.find('\\') != std::string_view::npos || stored_path.find('\0') != std::string_view::npos)
    return invalid;
  std::size_t components = 0;
  for (std::size_t start = 0;; ++components) {
    std::size_t end = stored_path.find('/', start);
    std::string_view part = stored_path.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty() || part == "." || part == "..") return invalid;  // also a leading "/"
    if (components == 0 && part != "payloads") return invalid;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (components == 0) return invalid;  // "payloads" alone names the folder, not a file
  return cache_folder / std::filesystem::path(std::string(stored_path));
}

}  // namespace lumora::cache
