#pragma once
// The host parser: domains (through IDNA), IPv4, IPv6 and opaque hosts, each returned in its
// serialised form together with its kind.

#include <optional>
#include <string>
#include <string_view>

#include "url/url.h"

namespace lumora::url_internal {

struct ParsedHost {
  HostKind kind;
  std::string serialized;  // "[...]" for IPv6, dotted decimal for IPv4
};

// REQUIRES: input is valid UTF-8 and not empty. is_opaque: the URL's scheme is not special.
// Nullopt where the URL Standard's host parser returns failure.
std::optional<ParsedHost> parse_host(std::string_view input, bool is_opaque);

}  // namespace lumora::url_internal
