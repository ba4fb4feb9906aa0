#pragma once
// The compiled-in configuration of Lumora desktop. Nothing here is read at run time and
// the user cannot change it.

#include <cstdint>
#include <string_view>

#include "config/build_settings.h"

namespace lumora::config {

// Product identity.
inline constexpr std::string_view kProductName = "Lumora";
// The package version (what updates compare against) is the build setting LUMORA_VERSION, in
// config/package_version.h, which only the few files that need it include.
inline constexpr std::string_view kAppIdentifier = "lumora.desktop";
inline constexpr std::string_view kPackageName = "lumora-desktop";
inline constexpr std::string_view kDescription = "Secure file sharing and protected media playback";
// The freedesktop identity: Wayland app id and X11 WM_CLASS of the window, and the name of the
// installed desktop entry, icon and AppStream component (packaging/), so launchers match them.
inline constexpr std::string_view kDesktopId = "app.lumora.desktop";

// The desktop client version; used only in the upload User-Agent.
inline constexpr std::string_view kClientVersion = "1.0.250";
inline constexpr std::string_view kUserAgent = "Lumora Desktop/1.0.250";

// The version the boot page puts in the web application's address.
inline constexpr std::string_view kBootPageVersion = "1.0.248";
inline constexpr std::string_view kAppPathAndQuery = "/app?native=1&desktop_version=1.0.248";

struct Rgba {
  std::uint8_t red, green, blue, alpha;
};

struct MainWindowSettings {
  std::string_view label = "main";
  std::string_view initial_page = "index.html";
  std::string_view title = kProductName;
  int width = 1280;
  int height = 800;
  int min_width = 960;
  int min_height = 620;
  bool centred = true;
  Rgba background{15, 16, 18, 255};  // "#0F1012", shown before and behind the page
  bool decorated = true;
  bool resizable = true;
  bool maximised = false;
  bool fullscreen = false;
  bool file_drops = true;
  bool capture_protection = false;
  bool zoom_hotkeys = false;
};
inline constexpr MainWindowSettings kMainWindow{};

// Local pages are served on this secure custom scheme, host "localhost".
inline constexpr std::string_view kAssetScheme = "lumora";
inline constexpr std::string_view kAssetHost = "localhost";

// The host adds the nonces of its injected scripts and of the page's inline style.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' asset:; style-src 'self'; script-src 'self'";

// Updater.
inline constexpr std::string_view kUpdateEndpointPath = "/desktopapp/update/v2.json";
inline constexpr std::string_view kInstallMode = "quiet";

// Event names.
inline constexpr std::string_view kReadyEvent = "app_ready";
inline constexpr int kReadyDelayMilliseconds = 350;

}  // namespace lumora::config
