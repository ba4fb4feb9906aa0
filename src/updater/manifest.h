#pragma once
// The update manifest at the update endpoint, read as a strict record:
//
//   {"version": "2.1.0",                      required, a semantic version
//    "notes": "...",                          optional release notes
//    "pub_date": "2026-01-02T03:04:05Z",      optional, kept as text
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<Base64>"}},
//    "url": "https://...", "signature": "..."} the package for every platform, used when
//                                              "platforms" has no entry for this one
//
// "signature" is the Base64 of a minisign signature file's text. Repeated member names,
// wrong types and a package address that is not an absolute https URL are refused.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "updater/version.h"

namespace lumora::updater {

// The key under "platforms" this build reads: its own system on 64-bit x86.
#if defined(_WIN32)
inline constexpr std::string_view kPlatformKey = "windows-x86_64";
#else
inline constexpr std::string_view kPlatformKey = "linux-x86_64";
#endif

struct UpdateDescriptor {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // Base64 of the signature file's text
};

enum class ManifestError {
  NotJson,         // not one JSON object, or a repeated member name
  BadVersion,      // "version" missing or not a semantic version
  BadMember,       // a member of the wrong type
  NoPackage,       // neither this platform's entry nor a top-level package
  BadPackageUrl,   // the package address is not an absolute https URL
};

std::expected<UpdateDescriptor, ManifestError> read_manifest(std::string_view text);

// True when `candidate` has higher precedence than `running`. REQUIRES: both parse.
bool is_newer(std::string_view candidate, std::string_view running);

}  // namespace lumora::updater
