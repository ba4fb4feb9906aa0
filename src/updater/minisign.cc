/*
 * Turns minisign key and signature text into fixed-size records and checks a message against them.
 * Text is split into lines, its data lines are decoded from Base64, and the decoded sizes are
 * checked before bytes are copied out. The encoded variants first remove one outer Base64 layer
 * and then use the plain readers. Readers answer nullopt for bad input, while the two check
 * functions answer nullopt for success and an error otherwise.
 */
#include "updater/minisign_format.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/encoding.h"
#include "updater/minisign_primitives.h"

namespace lumora::updater {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// minisign keeps comments to about 1 KiB; anything much longer is not one of its files.
constexpr std::size_t kMaxLine = 4096;
// This is 16384 bytes for the whole text, line endings included, tested before any splitting is
// done.
constexpr std::size_t kMaxText = 4 * kMaxLine;

// Splits into lines ending in LF (a CR before it is dropped, as minisign trims it). The
// last line may lack its LF; a blank line after it counts as a line. nullopt for a stray
// CR or NUL and for overlong text.
std::optional<std::vector<std::string_view>> split_lines(std::string_view text) {
  if (text.size() > kMaxText) return std::nullopt;
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without an LF the rest of the text is the last line and the loop ends. "a\n" gives one line,
    // and "a\n\n" gives "a" and an empty one, which is enough to fail the exact line counts below.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // One CR is dropped before the search for stray ones, so "a\r\n" passes and "a\r\r\n" is
    // refused.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine || line.find('\r') != std::string_view::npos) return std::nullopt;
    if (line.find('\0') != std::string_view::npos) return std::nullopt;
    lines.push_back(line);
  }
  return lines;
}

// N comes from the destination array. Nothing is checked here: the caller must already know that
// `bytes` holds at least offset + N bytes.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const Bytes& bytes, std::size_t offset) {
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
}

}  // namespace

std::string_view describe(VerifyError error) {
  switch (error) {
    case VerifyError::MalformedKey: return "malformed public key";
    case VerifyError::MalformedSignature: return "malformed signature";
    case VerifyError::KeyMismatch: return "signed with another key";
    case VerifyError::BadSignature: return "signature does not match";
    case VerifyError::BadGlobalSignature: return "trusted comment signature does not match";
  }
  return "unknown verification error";
}

std::optional<MinisignKey> read_public_key(std::string_view text) {
  auto lines = split_lines(text);
  if (!lines || lines->size() != 2 || !(*lines)[0].starts_with(kUntrustedPrefix)) return std::nullopt;
  auto decoded = decode_base64((*lines)[1]);
  // The size test comes first, so the two index reads stay in range. A key is 42 bytes: algorithm
  // at 0, id at 2, key at 10.
  if (!decoded || decoded->size() != 2 + 8 + 32 || (*decoded)[0] != 'E' || (*decoded)[1] != 'd')
    return std::nullopt;
  MinisignKey key;
  copy_into(key.key_id, *decoded, 2);
  copy_into(key.key, *decoded, 10);
  return key;
}

std::optional<MinisignKey> read_encoded_public_key(std::string_view base64_text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  std::size_t first = base64_text.find_first_not_of(kSpace);
  // Empty or all-blank input must stop here, since substr would throw on npos.
  if (first == std::string_view::npos) return std::nullopt;
  // Both ends are inclusive, hence the + 1: for "  QUJD\n", first is 2, the last is 5 and 4
  // characters remain.
  base64_text = base64_text.substr(first, base64_text.find_last_not_of(kSpace) - first + 1);
  auto text = decode_base64(base64_text);
  if (!text) return std::nullopt;
  return read_public_key(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

std::optional<MinisignSignature> read_signature(std::string_view text) {
  auto lines = split_lines(text);
  if (!lines || lines->size() != 4 || !(*lines)[0].starts_with(kUntrustedPrefix) ||
      !(*lines)[2].starts_with(kTrustedPrefix))
    return std::nullopt;
  auto line = decode_base64((*lines)[1]);
  // A signature line decodes to exactly 74 bytes, with the 64 signature bytes starting at 10.
  if (!line || line->size() != 2 + 8 + 64 || (*line)[0] != 'E') return std::nullopt;
  MinisignSignature signature;
  if ((*line)[1] == 'D')
    signature.prehashed = true;
  else if ((*line)[1] != 'd')
    return std::nullopt;
  copy_into(signature.key_id, *line, 2);
  copy_into(signature.signature, *line, 10);
  // Copied into a string because the lines are only views of the caller's text, which may be a
  // temporary decode buffer. The prefix is left out, as the global signature does not cover it.
  signature.trusted_comment = std::string((*lines)[2].substr(kTrustedPrefix.size()));
  auto global = decode_base64((*lines)[3]);
  if (!global || global->size() != 64) return std::nullopt;
  copy_into(signature.global_signature, *global, 0);
  return signature;
}

std::optional<VerifyError> check_signature(const MinisignKey& key, const MinisignSignature& signature,
                                           std::span<const std::uint8_t> message) {
  // The id only selects the error to report and proves nothing by itself: a signature relabelled
  // with this id gets past here and fails the Ed25519 check below.
  if (signature.key_id != key.key_id) return VerifyError::KeyMismatch;
  bool good = false;
  if (signature.prehashed) {
    auto digest = primitives::blake2b512(message);
    // A failed hash leaves `good` false, so it ends as BadSignature and never as success.
    good = digest && primitives::ed25519_verify(key.key, signature.signature, *digest);
  } else {
    good = primitives::ed25519_verify(key.key, signature.signature, message);
  }
  if (!good) return VerifyError::BadSignature;
  // For the comment "lumora 2.1.0 release" this is 64 + 20 = 84 bytes. The signature bytes come
  // first; another order would not verify.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!primitives::ed25519_verify(key.key, signature.global_signature, global_message))
    return VerifyError::BadGlobalSignature;
  return std::nullopt;
}

std::optional<VerifyError> check_encoded_signature(const MinisignKey& key, std::string_view base64_signature_text,
                                                   std::span<const std::uint8_t> message) {
  auto text = decode_base64(base64_signature_text);
  if (!text) return VerifyError::MalformedSignature;
  // The view points into `text`, which must outlive this call; the parsed record owns its bytes.
  auto signature = read_signature(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  if (!signature) return VerifyError::MalformedSignature;
  return check_signature(key, *signature, message);
}

}  // namespace lumora::updater
