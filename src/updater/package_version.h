#pragma once
// The version a package carries inside its own (signed) bytes, so that a release cannot
// name one version in its manifest and install another.
//  - Linux: the package is a Debian package (an ar archive); its version is the Version field
//    of the control file in control.tar.gz or an uncompressed control.tar, the two forms dpkg
//    reads that our packaging makes. A package in any other form has no version we accept.
//  - Windows: the installer format carries no version this reads; nothing is compared.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lumora::updater {

// True when the package names exactly `version` as its own, or when this system's package
// format carries no version to compare.
bool package_version_matches(std::span<const std::uint8_t> package, std::string_view version);

#if !defined(_WIN32)
// The Debian package's Version field; nullopt when the bytes are not a Debian package in one
// of the forms above, or the control data is larger than a control file can sensibly be.
std::optional<std::string> debian_package_version(std::span<const std::uint8_t> package);
#endif

}  // namespace lumora::updater
