#pragma once
// The desktop around Lumora's main window: the window opens where the person left it,
// notifications and the launcher icon over the session bus, files pages offer for download,
// the service page's own notifications, and the running Lumora's name on the session bus
// that a later launch raises. GTK and WebKit stay in this module's *_gtk.cc files.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "host/host.h"

namespace lumora::desktop {

struct DesktopSettings {
  // The file the window's size, maximised state and position are kept in (window_memory.h);
  // empty: the first-start size, nothing kept.
  std::filesystem::path window_memory;
  // A download a foreign page started is never saved: its address goes here instead, to
  // leave for the default browser as a link would. Empty: it is only cancelled.
  std::function<void(std::string_view address)> hand_to_browser;
};

class Desktop {
 public:
  // Joins the host's main window to the desktop and fills in host.services().desktop.
  // REQUIRES: the UI thread, right after Host::build and before the window shows; the
  // result lives as long as the host.
  static std::unique_ptr<Desktop> attach(host::Host& host, DesktopSettings settings);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  struct State;  // the backend's

 private:
  explicit Desktop(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace lumora::desktop
