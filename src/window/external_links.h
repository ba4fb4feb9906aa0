#pragma once
// Links the page hands to the desktop. This is the one place where page text reaches the
// operating system, so it is narrow: only https links away from the service, mailto, tel
// and the two camera/microphone settings pages pass, never with credentials, and what is
// handed on is the URL parser's serialised form, never the page's own text.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "host/services.h"

namespace lumora::window {

enum class LinkError {
  Refused,     // too long, not a URL, or not a kind of link that may leave the app
  OpenFailed,  // the desktop has no handler for it, or its handler refused
};

inline constexpr std::size_t kMaxExternalUrlBytes = 2048;

// The serialised URL to hand on, or nullopt when `url` may not leave the app.
// `service_host` is the host of the service origin (the service's own pages stay inside).
std::optional<std::string> external_link(std::string_view url, std::string_view service_host);

// Checks `url` as above against the configured service host and hands the serialised form
// to the desktop's default handler. A refused link reaches nothing.
std::expected<void, LinkError> open_external(host::UrlOpener& opener, std::string_view url);

// The settings page of a capture device ("camera", "microphone"; exact), or nullopt.
std::optional<std::string_view> media_settings_uri(std::string_view device);

}  // namespace lumora::window
