#pragma once
// Text checks the cache applies to namespaces, keys, media types and stored JSON.

#include <string>
#include <string_view>

namespace lumora::cache {

// True when nothing but Unicode White_Space remains after trimming both ends (so also
// for the empty text). Bytes that are not valid UTF-8 count as content.
bool is_blank(std::string_view text);

// True for well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Keys that must never be cached: blank keys, and keys naming payment data, session
// tokens or decrypted protected media (matched case-insensitively for A-Z, anywhere).
bool is_denied_key(std::string_view key);

// Keys under which the client keeps records its own native code trusts (the upload queue).
// The page may read and clear them, never write them: a page that could write the upload
// queue could make the client upload any local file.
inline constexpr std::string_view kUploadQueueKey = "upload-queue";
bool is_client_owned_key(std::string_view key);

// True when `text` is exactly one JSON value (RFC 8259), at most `max_depth` arrays and
// objects deep, followed only by white space. Checks without building a document, so
// validating a large value costs about as much as reading it once.
bool is_single_json_value(std::string_view text, int max_depth = 127);

// The two halves of is_single_json_value, for a caller that runs them on two threads: a
// text is one JSON value exactly when both hold. The syntax half reads any bytes safely but
// decides rightly only for text that is well-formed UTF-8.
bool is_well_formed_utf8(std::string_view text);
bool is_json_syntax_of_utf8_text(std::string_view text, int max_depth = 127);

// SHA-256 of the bytes as 64 lowercase hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace lumora::cache
