#pragma once
// The names files get in the Downloads folder. The name a page or a service suggests is
// outside input: it never chooses a folder, hides a file, or overwrites one.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lumora::desktop {

// Longest name, in bytes, before numbering and the download's temporary ending: room is
// left below the usual 255-byte limit of a file name.
inline constexpr std::size_t kDownloadNameBytes = 200;

// What a download is called while it is being written; renamed to its own name once complete.
inline constexpr std::string_view kPartialEnding = ".part";

// `suggested` made safe as one file name: valid UTF-8 (other bytes replaced), no path
// separator, no control character, no leading dot or space, no trailing dot or space, at
// most kDownloadNameBytes (the ending kept where it is short). "download" when nothing is left.
std::string safe_download_name(std::string_view suggested);

// The name with a number before its ending: "report (1).pdf", "notes (2)". 0: the name itself.
std::string numbered_download_name(std::string_view name, unsigned number);

// The first of name, "name (1)", ... up to "name (999)" for which `taken` says no; nullopt
// when all are.
std::optional<std::string> free_download_name(std::string_view name, const std::function<bool(const std::string&)>& taken);

}  // namespace lumora::desktop
