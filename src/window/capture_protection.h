#pragma once
// Whether the main window is kept out of screenshots, recordings and screen sharing. One
// value behind one lock: the page's set_capture_protection and the exit handling are the
// only writers, and the lock serialises them.

#include <mutex>

#include "host/services.h"

namespace lumora::window {

struct CaptureProtectionState {
  bool enabled = false;    // the protection now in force
  bool supported = false;  // false when the window system refused the change
  friend bool operator==(const CaptureProtectionState&, const CaptureProtectionState&) = default;
};

class CaptureProtection {
 public:
  // Starts unprotected, as the window does.
  CaptureProtection() = default;

  // Asks for protection on or off. Asking for what is already in force changes nothing and
  // makes no system call; a refused change leaves protection off (a refused "on" is undone).
  // REQUIRES: called on the thread the window carries out its changes on (the UI thread),
  // so that waiting for the window never happens while another caller holds the lock.
  CaptureProtectionState set(host::Window& window, bool enabled);

  // An exit goes ahead: protection off on `main` (when there is one; its answer does not
  // matter) and the value false.
  void switch_off_for_exit(host::Window* main);

  bool enabled() const;

 private:
  mutable std::mutex mutex_;
  bool enabled_ = false;
};

}  // namespace lumora::window
