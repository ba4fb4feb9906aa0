#pragma once
// Semantic versions (SemVer 2.0.0): parsing and precedence. Build metadata is read and
// ignored for precedence; a pre-release sorts before its release.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::updater {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers, in order
  std::string build;                    // after "+", without it; no effect on precedence
};

// Exactly MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD] as the standard's grammar has it: no
// leading zeros in numbers or numeric identifiers, no empty identifiers, no "v" prefix.
std::optional<Version> parse_version(std::string_view text);

// Precedence: numbers, then pre-release identifiers (numeric below alphanumeric, numeric
// by value, others by ASCII order, more identifiers higher when all before are equal).
std::strong_ordering compare_precedence(const Version& a, const Version& b);

}  // namespace lumora::updater
