#pragma once
// The compiled-in configuration of Lumora desktop. Nothing here is read at run time and
// the user cannot change it.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "app/build_settings.h"

namespace lumora::config {

// Product identity.
inline constexpr std::string_view kProductName = "Lumora";
inline constexpr std::string_view kPackageVersion = "2.0.12";  // what updates compare against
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

// --- Page permissions -------------------------------------------------------------

struct PermissionSet {
  std::string_view name;
  std::span<const std::string_view> commands;
};

namespace detail {
inline constexpr std::string_view kCache[] = {"cache_get_json",   "cache_put_json", "cache_get_binary",
                                              "cache_put_binary", "cache_clear",    "cache_stats"};
inline constexpr std::string_view kMigration[] = {"mark_installation_ready"};
inline constexpr std::string_view kUpdater[] = {"check_update", "install_update", "updater_status"};
inline constexpr std::string_view kOpenExternal[] = {"open_external"};
inline constexpr std::string_view kBrowserAuth[] = {"start_browser_auth"};
inline constexpr std::string_view kUpload[] = {
    "select_and_upload",  "upload_dropped_paths",    "resume_uploads",      "cancel_upload",
    "cancel_all_uploads", "cancel_uploads_and_exit", "active_upload_count", "set_web_upload_count"};
inline constexpr std::string_view kWindowControls[] = {"set_capture_protection", "minimize_window",
                                                       "toggle_maximize",        "start_window_drag",
                                                       "close_window",           "open_media_settings"};
}  // namespace detail

inline constexpr PermissionSet kPermissionSets[] = {
    {"allow-cache", detail::kCache},
    {"allow-migration", detail::kMigration},
    {"allow-native-updater", detail::kUpdater},
    {"allow-open-external", detail::kOpenExternal},
    {"allow-start-browser-auth", detail::kBrowserAuth},
    {"allow-upload", detail::kUpload},
    {"allow-window-controls", detail::kWindowControls},
};

// Who is calling, as the host's permission check classifies the page address.
enum class Caller {
  LocalPage,    // the custom asset scheme, host "localhost"
  ServicePage,  // https, the service host, the service port
  Other,
};

// Host operations that are not application commands, grouped as the grants name them.
enum class HostOperations {
  None,
  EventSubscription,  // listen / unlisten to application events
  LocalDefaults,      // event subscription and the host's other default operations
};

struct Grant {
  Caller caller;
  bool application_commands;  // all the commands of every permission set
  HostOperations host_operations;
};

// Every grant is for the window labelled kMainWindow.label only; other callers get nothing.
inline constexpr Grant kGrants[] = {
    {Caller::LocalPage, true, HostOperations::LocalDefaults},
    {Caller::ServicePage, true, HostOperations::EventSubscription},
};

// True when `command` is in one of the permission sets.
constexpr bool is_application_command(std::string_view command) {
  for (const auto& set : kPermissionSets)
    for (auto name : set.commands)
      if (name == command) return true;
  return false;
}

constexpr const Grant* grant_for(std::string_view window_label, Caller caller) {
  if (window_label != kMainWindow.label) return nullptr;
  for (const auto& grant : kGrants)
    if (grant.caller == caller) return &grant;
  return nullptr;
}

}  // namespace lumora::config
