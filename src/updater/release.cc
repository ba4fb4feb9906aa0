/*
 * Decides whether downloaded bytes may be installed, stopping at the first test that fails. The
 * signature comes first, so the signed comment, the version order and the package's own version
 * are weighed only once it holds.
 */
#include "updater/release.h"

#include "config/config.h"
#include "core/encoding.h"
#include "updater/package_version.h"

namespace lumora::updater {

std::string release_comment(std::string_view version, std::string_view platform) {
  return std::string(config::kPackageName) + " " + std::string(version) + " " + std::string(platform);
}

std::expected<void, ReleaseError> check_release(const MinisignKey& key, const UpdateDescriptor& update,
                                                std::string_view running_version,
                                                std::span<const std::uint8_t> package) {
  auto text = decode_base64(update.signature);
  if (!text) return std::unexpected(ReleaseError::BadSignature);
  auto signature = read_signature(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  // check_signature gives a true value on failure, so a true result here refuses the package.
  if (!signature || check_signature(key, *signature, package)) return std::unexpected(ReleaseError::BadSignature);
  // The platform is left to its default, kPlatformKey, so a comment for another platform differs
  // here.
  if (signature->trusted_comment != release_comment(update.version)) return std::unexpected(ReleaseError::OtherRelease);
  // A version that does not parse, on either side, also counts as NotNewer.
  if (!parse_version(update.version) || !parse_version(running_version) || !is_newer(update.version, running_version))
    return std::unexpected(ReleaseError::NotNewer);
  if (!package_version_matches(package, update.version)) return std::unexpected(ReleaseError::PackageVersion);
  return {};
}

}  // namespace lumora::updater
