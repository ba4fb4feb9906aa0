/*
 * Turns version text into a Version and orders two of them. Parsing cuts from the right: build
 * metadata first, then the pre-release, then the three core numbers, and one bad piece refuses the
 * whole text. The comparison relies on what parsing ensures, above all that numeric identifiers
 * carry no leading zeros, so a Version filled in by hand must keep to that too.
 */
#include "updater/version.h"

#include <algorithm>
#include <charconv>

namespace lumora::updater {
namespace {

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// A number without leading zeros that fits 64 bits.
std::optional<std::uint64_t> number(std::string_view text) {
  // from_chars would read 02 as 2, so a leading zero has to be refused here; a lone 0 passes.
  if (!is_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Yields one part more than there are separators: a..b has an empty middle part and empty text
// gives one empty part, which the callers' checks then refuse. The parts are views into the given
// text.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text = text.substr(at + 1);
  }
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  Version version;
  // Build metadata goes first because it may itself hold a hyphen: in 1.0.0+a-b the hyphen starts
  // no pre-release.
  if (std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    for (auto identifier : split(build, '.'))
      if (!is_identifier(identifier)) return std::nullopt;
    version.build = std::string(build);
    text = text.substr(0, plus);
  }
  if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (auto identifier : split(text.substr(dash + 1), '.')) {
      if (!is_identifier(identifier)) return std::nullopt;
      // The identifier is checked but not converted, so a numeric one may exceed 64 bits.
      if (is_digits(identifier) && identifier.size() > 1 && identifier[0] == '0') return std::nullopt;
      version.prerelease.emplace_back(identifier);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::strong_ordering compare_precedence(const Version& a, const Version& b) {
  if (auto order = a.major <=> b.major; order != 0) return order;
  if (auto order = a.minor <=> b.minor; order != 0) return order;
  if (auto order = a.patch <=> b.patch; order != 0) return order;
  // A release outranks any of its pre-releases.
  if (a.prerelease.empty() || b.prerelease.empty())
    return a.prerelease.empty() <=> b.prerelease.empty();
  std::size_t common = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < common; ++i) {
    const std::string& x = a.prerelease[i];
    const std::string& y = b.prerelease[i];
    bool x_numeric = is_digits(x), y_numeric = is_digits(y);
    if (x_numeric && y_numeric) {
      // No leading zeros, so the longer number is the larger one.
      if (auto order = x.size() <=> y.size(); order != 0) return order;
      // At equal length the text order of digits is their order by value: 11 against 12 is settled
      // by the second digit.
      if (auto order = x.compare(y) <=> 0; order != 0) return order;
    } else if (x_numeric != y_numeric) {
      return x_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto order = x.compare(y) <=> 0; order != 0) {
      return order;
    }
  }
  return a.prerelease.size() <=> b.prerelease.size();
}

}  // namespace lumora::updater
