#pragma once
// IPv4 in every number form the URL Standard accepts (decimal, octal, hex, 1 to 4 parts) and
// IPv6 with "::" compression and an embedded dotted IPv4 tail; both with their serialisers.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumora::url_internal {

using Ipv6Address = std::array<std::uint16_t, 8>;

// True when the last dot-separated part (ignoring one trailing empty part) is a number,
// which makes the whole host an IPv4 address or a failure.
bool ends_in_a_number(std::string_view ascii_domain);

// REQUIRES: ascii_domain has passed ends_in_a_number. Nullopt = not a valid IPv4 address.
std::optional<std::uint32_t> parse_ipv4(std::string_view ascii_domain);

// The text between "[" and "]". Nullopt = not a valid IPv6 address.
std::optional<Ipv6Address> parse_ipv6(std::string_view text);

std::string serialize_ipv4(std::uint32_t address);
// Lowercase hex, longest run of two or more zero pieces (the first on a tie) written "::".
std::string serialize_ipv6(const Ipv6Address& address);

}  // namespace lumora::url_internal
