#pragma once
// One Lumora per data folder, as the desktop sees it. The lock itself is the platform's
// (platform::FolderLock); this is how a later launch reaches the one that holds it: the
// running Lumora owns a name on the session bus derived from its data folder, and a later
// launch asks it there to bring its window to the front.
//
// Only the session bus the environment names is used (DBUS_SESSION_BUS_ADDRESS, else
// $XDG_RUNTIME_DIR/bus); none is ever started, as GIO would otherwise do on X11.

#include <filesystem>
#include <string>
#include <string_view>

#include "host/host.h"

namespace lumora::desktop {

// The bus name for the Lumora of `data_folder`: one per folder, so two data folders of
// one user (a development run beside the installed Lumora) never answer for each other.
std::string instance_bus_name(const std::filesystem::path& data_folder);

// A later launch: asks the Lumora that owns `bus_name` to bring its window forward,
// passing this launch's activation token (DESKTOP_STARTUP_ID or XDG_ACTIVATION_TOKEN) so
// the window manager lets the window take the focus. Waits a few seconds for a Lumora that
// is still starting to take its name. False when there is no session bus or no answer.
// Needs no display and no GTK; blocks the calling thread.
bool ask_running_instance_to_raise(const std::string& bus_name);

// Takes `bus_name` on the session bus and raises `host`'s main window when a later launch
// asks. Without a session bus nothing is served. UI thread, before the host runs.
void serve_later_launches(host::Host& host, const std::string& bus_name);

}  // namespace lumora::desktop
