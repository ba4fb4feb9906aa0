// On Windows a payload is sealed whole, then written: the streaming sealer needs CNG's
// chained GCM calls, which Wine does not implement (crypto_windows.cc). The sealed copy is
// the one extra copy of the payload this costs.

#include "cache/payload_writer.h"

namespace lumora::cache {
namespace {

CacheError io_error(const platform::OsError& error) { return CacheError::io(error.describe()); }

}  // namespace

std::expected<void, CacheError> write_sealed_file(const std::filesystem::path& path, const MasterKey& key,
                                                  std::span<const std::uint8_t> associated_data,
                                                  std::span<const std::uint8_t> plaintext, bool durable) {
  auto sealed = seal_payload(key, associated_data, plaintext);
  if (!sealed) return std::unexpected(CacheError::from(sealed.error()));
  auto file = platform::OutputFile::create(path);
  if (!file) return std::unexpected(io_error(file.error()));
  if (auto written = file->write(*sealed); !written) return std::unexpected(io_error(written.error()));
  if (auto closed = file->finish(durable); !closed) return std::unexpected(io_error(closed.error()));
  return {};
}

}  // namespace lumora::cache
