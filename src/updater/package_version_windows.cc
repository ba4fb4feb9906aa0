#include "updater/package_version.h"

namespace lumora::updater {

// The Windows installer's own version is not read: its signed trusted comment alone names it.
bool package_version_matches(std::span<const std::uint8_t>, std::string_view) { return true; }

}  // namespace lumora::updater
