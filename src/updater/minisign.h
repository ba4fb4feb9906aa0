/*
 * Wraps the std::optional functions so that callers get either a value or a VerifyError. The parse
 * functions add the one error that fits a missing value, and the verify functions flip the sense
 * of the optional they receive.
 */
#pragma once
// minisign verification (minisign_format.h) in the std::expected form the modules use.

#include <expected>

#include "updater/minisign_format.h"

namespace lumora::updater {

inline std::expected<MinisignKey, VerifyError> parse_public_key(std::string_view text) {
  if (auto key = read_public_key(text)) return *key;
  return std::unexpected(VerifyError::MalformedKey);
}

inline std::expected<MinisignKey, VerifyError> parse_encoded_public_key(std::string_view base64_text) {
  if (auto key = read_encoded_public_key(base64_text)) return *key;
  return std::unexpected(VerifyError::MalformedKey);
}

inline std::expected<MinisignSignature, VerifyError> parse_signature(std::string_view text) {
  // The move avoids copying the trusted comment, since a plain *signature would be copied into the
  // result.
  if (auto signature = read_signature(text)) return std::move(*signature);
  return std::unexpected(VerifyError::MalformedSignature);
}

// Both signatures must verify, under a key of the same id.
inline std::expected<void, VerifyError> verify(const MinisignKey& key, const MinisignSignature& signature,
                                               std::span<const std::uint8_t> message) {
  // Here a filled optional means failure, the opposite of the parse functions above; an empty one
  // becomes the valueless success.
  if (auto error = check_signature(key, signature, message)) return std::unexpected(*error);
  return {};
}

inline std::expected<void, VerifyError> verify_encoded(const MinisignKey& key, std::string_view base64_signature_text,
                                                       std::span<const std::uint8_t> message) {
  if (auto error = check_encoded_signature(key, base64_signature_text, message)) return std::unexpected(*error);
  return {};
}

}  // namespace lumora::updater
