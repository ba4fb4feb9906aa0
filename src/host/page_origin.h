#pragma once
// The parts of a page address that the permission check and the origin guard compare:
// scheme, host and port after WHATWG parsing (scheme and domain lower-cased, default
// ports filled in for the special schemes).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumora::host {

struct PageOrigin {
  std::string scheme;               // without the ':'
  std::string host;                 // empty when the address has none
  std::optional<std::uint16_t> port;  // explicit port, else the scheme's default, else none
};

// nullopt when the address does not parse as an absolute URL.
std::optional<PageOrigin> page_origin(std::string_view address);

}  // namespace lumora::host
