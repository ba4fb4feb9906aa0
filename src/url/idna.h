#pragma once
// Domain to ASCII: UTS #46 ToASCII with the URL Standard's options (CheckHyphens=false,
// CheckBidi=true, CheckJoiners=true, UseSTD3ASCIIRules=false, Transitional_Processing=false,
// VerifyDnsLength=false, IgnoreInvalidPunycode=false).

#include <optional>
#include <string>
#include <string_view>

namespace lumora::url_internal {

// REQUIRES: domain is valid UTF-8. Returns the lowercase ASCII form, or nullopt when UTS #46
// records an error. An all-ASCII domain is only lowercased, "xn--" labels included, as the
// URL Standard has it; in any other domain an "xn--" label must decode to a non-empty,
// non-ASCII label that is valid as it stands (every code point maps to itself, NFC).
// The caller still checks forbidden domain code points and the empty result.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace lumora::url_internal
