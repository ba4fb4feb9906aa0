#pragma once
// What makes downloaded bytes a release this installation may install. A good signature
// alone is not enough: a signed older release, or another platform's, is still signed. The
// signature's trusted comment, which minisign's global signature covers, is the release's
// signed identity and reads exactly
//
//   lumora-desktop <version> <platform>        e.g. "lumora-desktop 2.1.0 linux-x86_64"
//
// (one space between the words, the version as the manifest spells it, the platform as the
// manifest's "platforms" key). A release is accepted only when its comment names this
// product, this platform and the manifest's version, that version is newer than the running
// one, and the package's own version (package_version.h) is the same.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "updater/manifest.h"
#include "updater/minisign_format.h"

namespace lumora::updater {

enum class ReleaseError {
  BadSignature,     // not signed by the key holder (or not a minisign signature at all)
  OtherRelease,     // the signed comment names another product, platform or version
  NotNewer,         // the version is not newer than the running one
  PackageVersion,   // the package's own version is not the manifest's
};

// The trusted comment a release of `version` for `platform` carries.
std::string release_comment(std::string_view version, std::string_view platform = kPlatformKey);

std::expected<void, ReleaseError> check_release(const MinisignKey& key, const UpdateDescriptor& update,
                                                std::string_view running_version,
                                                std::span<const std::uint8_t> package);

}  // namespace lumora::updater
