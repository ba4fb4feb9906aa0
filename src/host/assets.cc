/*
 * Answers a request path with an unpacked asset and the policy to send with it. serve_asset()
 * drives the rest: it looks the path up, decompresses the match, and for HTML draws one nonce that
 * goes into both the body and the policy, which must agree for the inline style to apply. A
 * failure at any step yields nullopt, so no partial answer is returned. Nothing is cached: each
 * call unpacks again.
 */
#include "host/assets.h"

#include <brotli/decode.h>

#include <array>
#include <cstdint>

#include "config/config.h"
#include "core/encoding.h"
#include "platform/platform.h"

namespace lumora::host {

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path) {
  // Matching is exact after this: case counts, and dot segments are not resolved.
  if (path.empty() || path == "/") path = "/index.html";
  for (const auto& asset : table)
    if (asset.path == path) return &asset;
  return nullptr;
}

std::optional<std::string> decompress(const EmbeddedAsset& asset) {
  std::string out(asset.original_size, '\0');
  // Holds the buffer's capacity going in and the number of bytes written coming out.
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(asset.compressed_size, asset.compressed, &size,
                              reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS)
    return std::nullopt;
  // A stream that decodes well but comes out shorter than recorded would leave trailing zero bytes
  // in the string.
  if (size != asset.original_size) return std::nullopt;
  return out;
}

std::string new_style_nonce() {
  std::array<std::uint8_t, 16> bytes{};
  if (!platform::random_bytes(bytes)) return {};
  return encode_base64(bytes);
}

std::string policy_with_style_nonce(std::string_view policy, std::string_view nonce) {
  const std::string source = " 'nonce-" + std::string(nonce) + "'";
  std::string out;
  bool added = false;
  std::size_t begin = 0;
  while (begin <= policy.size()) {
    std::size_t end = policy.find(';', begin);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view directive = policy.substr(begin, end - begin);
    while (!directive.empty() && directive.front() == ' ') directive.remove_prefix(1);
    while (!directive.empty() && directive.back() == ' ') directive.remove_suffix(1);
    if (!directive.empty()) {
      if (!out.empty()) out += "; ";
      out += directive;
      // The whole name is compared, so style-src-elem is not taken for style-src. Only the first
      // match gets the nonce, as browsers ignore a repeated directive.
      const std::string_view name = directive.substr(0, directive.find(' '));
      if (name == "style-src" && !added) {
        out += source;
        added = true;
      }
    }
    // Steps over the semicolon; after the last directive this passes policy.size() and ends the
    // loop.
    begin = end + 1;
  }
  // Without a style-src directive default-src would refuse the inline style.
  if (!added) out += (out.empty() ? "" : "; ") + std::string("style-src 'self'") + source;
  return out;
}

std::optional<ServedAsset> serve_asset(std::span<const EmbeddedAsset> table, std::string_view path) {
  const EmbeddedAsset* asset = find_asset(table, path);
  if (!asset) return std::nullopt;
  auto body = decompress(*asset);
  if (!body) return std::nullopt;
  ServedAsset served{std::string(asset->media_type), std::move(*body), std::string(config::kContentSecurityPolicy)};
  // A prefix test, because the media type may carry a charset after it.
  if (asset->media_type.starts_with("text/html")) {
    std::string nonce = new_style_nonce();
    if (nonce.empty()) return std::nullopt;
    for (std::size_t at = served.body.find(kStyleNoncePlaceholder); at != std::string::npos;
         at = served.body.find(kStyleNoncePlaceholder, at + nonce.size()))
      served.body.replace(at, kStyleNoncePlaceholder.size(), nonce);
    served.content_security_policy = policy_with_style_nonce(config::kContentSecurityPolicy, nonce);
  }
  return served;
}

}  // namespace lumora::host
