#pragma once
// minisign signatures, verified on OpenSSL's Ed25519 and BLAKE2b-512 exactly as the
// minisign format defines them. Parsing is strict: a missing or extra line, a wrong
// prefix, a length that does not fit or an unknown algorithm is a failure, never a guess.
//
// Public-key text:  "untrusted comment: ..." LF, Base64("Ed" || key id[8] || key[32]) LF
// Signature text:   "untrusted comment: ..." LF,
//                   Base64(algorithm[2] || key id[8] || signature[64]) LF,
//                   "trusted comment: <text>" LF,
//                   Base64(global signature[64]) LF
// "Ed" (legacy) signs the file itself, "ED" signs its BLAKE2b-512 hash; the global
// signature covers the 64 signature bytes followed by the trusted comment text.
//
// This header keeps to std::optional so that the fuzz target builds from this file and the
// Base64 codec alone; minisign.h offers the same as std::expected for the rest of the code.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lumora::updater {

enum class VerifyError {
  MalformedKey,        // the public key text is not in the form above
  MalformedSignature,  // the signature text is not in the form above
  KeyMismatch,         // signed with a key of another id
  BadSignature,        // the signature does not cover these bytes under this key
  BadGlobalSignature,  // the trusted comment (or the signature line) was changed
};

std::string_view describe(VerifyError error);

using KeyId = std::array<std::uint8_t, 8>;

struct MinisignKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": over BLAKE2b-512 of the file; "Ed": over the file
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// A minisign public-key file's text (comment line and key line).
std::optional<MinisignKey> read_public_key(std::string_view text);
// The Base64 of a public-key file's text (the build setting's form); white space around it
// is ignored.
std::optional<MinisignKey> read_encoded_public_key(std::string_view base64_text);
// A minisign signature file's text.
std::optional<MinisignSignature> read_signature(std::string_view text);

// nullopt when both signatures verify under a key of the same id, else why not.
std::optional<VerifyError> check_signature(const MinisignKey& key, const MinisignSignature& signature,
                                           std::span<const std::uint8_t> message);
// An update manifest carries the Base64 of the signature file's text.
std::optional<VerifyError> check_encoded_signature(const MinisignKey& key, std::string_view base64_signature_text,
                                                   std::span<const std::uint8_t> message);

}  // namespace lumora::updater
