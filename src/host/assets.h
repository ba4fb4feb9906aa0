#pragma once
// The local pages as the asset scheme serves them: lookup by request path, Brotli
// decompression, and the per-load content security policy with its style nonce.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/asset_table.h"

namespace lumora::host {

// The placeholder the boot page's inline style carries; replaced by a fresh nonce on
// every load of an HTML page.
inline constexpr std::string_view kStyleNoncePlaceholder = "__LUMORA_STYLE_NONCE__";

struct ServedAsset {
  std::string media_type;
  std::string body;
  std::string content_security_policy;
};

// The asset for a request path ("/" means "/index.html"), or nullptr.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path);

// The original bytes; nullopt when the stored data is corrupt.
std::optional<std::string> decompress(const EmbeddedAsset& asset);

// A nonce for one page load: 16 random bytes, Base64. Empty when the system's random
// generator fails (the caller then refuses to serve the page).
std::string new_style_nonce();

// The configured policy with `'nonce-<nonce>'` added to its style-src directive.
std::string policy_with_style_nonce(std::string_view policy, std::string_view nonce);

// Everything needed to answer one request, or nullopt when the path is unknown, the
// asset is corrupt, or no nonce could be drawn.
std::optional<ServedAsset> serve_asset(std::span<const EmbeddedAsset> table, std::string_view path);

}  // namespace lumora::host
