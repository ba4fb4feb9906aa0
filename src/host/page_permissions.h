#pragma once
// The page permissions, compiled in: which commands each permission set names, and what
// each kind of caller may reach in the main window. host/permissions.cc applies them to
// every page-bridge call.

#include <span>
#include <string_view>

#include "config/config.h"

namespace lumora::host {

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

// Every grant is for the window labelled config::kMainWindow.label only; other callers get nothing.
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
  if (window_label != config::kMainWindow.label) return nullptr;
  for (const auto& grant : kGrants)
    if (grant.caller == caller) return &grant;
  return nullptr;
}

}  // namespace lumora::host
