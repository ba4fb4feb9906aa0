#pragma once
// Domain to ASCII: UTS #46 ToASCII with the URL Standard's options (CheckHyphens=false,
// CheckBidi=true, CheckJoiners=true, UseSTD3ASCIIRules=false, Transitional_Processing=false,
// VerifyDnsLength=false, IgnoreInvalidPunycode=false).

#include <optional>
#include <string>
#include <string_view>

namespace lumora::url_internal {

// REQUIRES: domain is valid UTF-8. Returns the lowercase ASCII form, or nullopt when UTS #46
// records an error. An all-ASCII domain without an "xn--" label is only lowercased, as the
// URL Standard allows; an "xn--" label must decode to a non-empty, non-ASCII label that is
// valid as it stands (every code point maps to itself, NFC), whatever the rest of the domain.
// The caller still checks forbidden domain code points and the empty result.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace lumora::url_internal
