#include "window/capture_protection.h"

namespace lumora::window {

CaptureProtectionState CaptureProtection::set(host::Window& window, bool enabled) {
  std::lock_guard lock(mutex_);
  if (enabled == enabled_) return {enabled_, true};
  if (window.set_capture_excluded(enabled)) {
    enabled_ = enabled;
    return {enabled_, true};
  }
  // Never half protected: a refused "on" is rolled back, a refused "off" counts as off.
  if (enabled) window.set_capture_excluded(false);
  enabled_ = false;
  return {false, false};
}

void CaptureProtection::switch_off_for_exit(host::Window* main) {
  if (!main) return;
  main->set_capture_excluded(false);
  std::lock_guard lock(mutex_);
  enabled_ = false;
}

bool CaptureProtection::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

}  // namespace lumora::window
