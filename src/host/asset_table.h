#pragma once
// Files compiled into the program by the asset packer (asset_packer.cc), stored Brotli
// compressed. The web table holds the local pages served at lumora://localhost/; the
// resource table holds files the host itself uses (the window icon).

#include <cstddef>
#include <span>
#include <string_view>

namespace lumora::host {

struct EmbeddedAsset {
  std::string_view path;        // request path, e.g. "/index.html"
  std::string_view media_type;  // sent as Content-Type
  const unsigned char* compressed;
  std::size_t compressed_size;
  std::size_t original_size;
};

// Generated at build time.
std::span<const EmbeddedAsset> web_assets();
std::span<const EmbeddedAsset> host_resources();

}  // namespace lumora::host
