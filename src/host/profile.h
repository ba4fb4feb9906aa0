#pragma once
// The web view's profile: what it keeps as a browser keeps it (cookies, localStorage,
// IndexedDB, HSTS, media-key salts) in the data folder's web/, its HTTP cache in the user's
// cache folder under the product's name; both the user's alone. Earlier versions left
// WebKit's defaults in place (folders named after the program under the data and cache
// homes, open to others); their content is moved here once.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace lumora::host {

struct WebProfile {
  std::filesystem::path data;   // <data folder>/web; empty: nothing is kept (tests, benchmarks)
  std::filesystem::path cache;  // $XDG_CACHE_HOME/<product>, else ~/.cache/<product>
  std::filesystem::path cookies() const { return data / "cookies.sqlite"; }
};

struct ProfilePlaces {
  WebProfile profile;
  // WebKit's defaults for the program name, where earlier versions kept the profile.
  std::filesystem::path old_data;   // <data home>/<program name>
  std::filesystem::path old_cache;  // <cache home>/<program name>
};

// Reads one environment variable; nullopt when unset.
using Environment = std::function<std::optional<std::string>(std::string_view)>;
Environment process_environment();

// Where the profile and the old one lie for a data folder (which lies in the data home).
// Only paths: nothing is touched. Without XDG_CACHE_HOME and HOME there is no cache folder:
// an error whose detail says so.
std::expected<ProfilePlaces, platform::OsError> profile_places(const std::filesystem::path& data_folder,
                                                               std::string_view product, std::string_view program,
                                                               const Environment& environment);

// Makes the profile's folders private (0700), has what the web view later creates in them
// made private too (folders 0700, files 0600: a default access list, where the file system
// keeps them), and moves an old profile in when one is there. Cheap when there is none:
// a few system calls, so it runs on the UI thread before the web view opens the profile.
// A folder that cannot be made is an error; a move that fails leaves the old profile where
// it was (nothing is lost) and is reported in `notes`.
std::expected<void, platform::OsError> prepare_profile(const ProfilePlaces& places, std::vector<std::string>& notes);

// Narrows every entry of the profile that others can reach (moved from an old profile, or
// written on a file system without access lists). Walks the whole profile: run it off the
// UI thread.
void make_profile_private(const WebProfile& profile);

}  // namespace lumora::host
