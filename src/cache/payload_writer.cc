/*
 * Encrypts a payload and writes it to disk in a single pass: header, ciphertext piece by piece,
 * then the tag. The sealer and the open file are shared by both functions, and each step runs only
 * if the one before it succeeded.
 */
#include "cache/payload_writer.h"

#include <algorithm>
#include <vector>

namespace lumora::cache {
namespace {

// Pieces small enough to stay in the processor's cache between encrypting and writing.
constexpr std::size_t kPiece = 256 * 1024;

CacheError io_error(const platform::OsError& error) { return CacheError::io(error.describe()); }

std::expected<void, CacheError> write_in_line(platform::OutputFile& file, PayloadSealer& sealer,
                                              std::span<const std::uint8_t> plaintext) {
  // A payload below kPiece gets a buffer of just its own size. An empty one skips the loop, so its
  // file is header and tag alone.
  std::vector<std::uint8_t> buffer(std::min(kPiece, plaintext.size()));
  for (std::size_t at = 0; at < plaintext.size(); at += kPiece) {
    // The last piece may be short: 600 KiB goes out as 256, 256 and 88 KiB.
    std::size_t n = std::min(kPiece, plaintext.size() - at);
    if (!sealer.seal(plaintext.subspan(at, n), buffer.data()))
      return std::unexpected(CacheError::from({CryptoErrorKind::Encryption, {}}));
    if (auto written = file.write({buffer.data(), n}); !written) return std::unexpected(io_error(written.error()));
  }
  return {};
}

}  // namespace

std::expected<void, CacheError> write_sealed_file(const std::filesystem::path& path, const MasterKey& key,
                                                  std::span<const std::uint8_t> associated_data,
                                                  std::span<const std::uint8_t> plaintext, bool durable) {
  // Started before the file is created, because creating truncates: if the sealer refuses,
  // whatever is at `path` stays intact.
  auto sealer = PayloadSealer::start(key, associated_data, plaintext.size());
  if (!sealer) return std::unexpected(CacheError::from(sealer.error()));
  auto file = platform::OutputFile::create(path);
  if (!file) return std::unexpected(io_error(file.error()));
  if (auto written = file->write(sealer->header()); !written) return std::unexpected(io_error(written.error()));

  if (auto written = write_in_line(*file, *sealer, plaintext); !written) return written;
  // The tag authenticates the whole payload, so it can be taken only after the last piece is
  // sealed.
  auto tag = sealer->finish();
  if (!tag) return std::unexpected(CacheError::from(tag.error()));
  if (auto written = file->write(*tag); !written) return std::unexpected(io_error(written.error()));
  if (auto closed = file->finish(durable); !closed) return std::unexpected(io_error(closed.error()));
  return {};
}

}  // namespace lumora::cache
