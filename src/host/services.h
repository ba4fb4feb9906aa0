#pragma once
// The small interfaces through which domain modules reach the web-view host. No GTK or
// WebKit type appears here: a module that uses these can be tested without a display,
// and a second host backend implements the same set.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace lumora::host {

// Delivers application events to every listener that an allowed page registered.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // Thread-safe; events from one thread arrive in emit order. Returns false when the
  // event could not be queued (callers that may ignore failures do so).
  virtual bool emit(std::string_view event, const Json& payload) = 0;
};

// The window a page command acts on. Every method may be called from any thread; calls
// from worker threads are carried out on the UI thread while the caller waits.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  // The web view's current address; nullopt when the host cannot tell.
  virtual std::optional<std::string> current_address() = 0;
  // The same request as the close button; false when the host refuses it.
  virtual bool request_close() = 0;
  virtual bool minimize() = 0;
  virtual std::optional<bool> is_maximized() = 0;
  virtual bool set_maximized(bool maximized) = 0;
  // Starts moving the window with the mouse, as a press on the title bar would.
  virtual bool start_drag() = 0;
  virtual bool set_title(std::string_view title) = 0;
  // Excludes the window from screen capture; false when the platform cannot.
  virtual bool set_capture_excluded(bool excluded) = 0;
  // Asks the web view to load `url`; returns once the request is handed over, without
  // waiting for the page. False when the host could not deliver it.
  virtual bool navigate(std::string_view url) = 0;
};

// Opens a URL with the user's default handler for its scheme.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual bool open(std::string_view url) = 0;
};

// A native open-file dialog. Runs on the UI thread; the calling worker thread waits.
class FileDialog {
 public:
  virtual ~FileDialog() = default;
  // REQUIRES: not called on the UI thread. Returns the chosen files (empty when the
  // user cancelled).
  virtual std::vector<std::filesystem::path> pick_files(std::string_view title) = 0;
};

// The host's file-access scope: files the user picked in the dialog or dropped on the
// window are in it, nothing else.
class FileScope {
 public:
  virtual ~FileScope() = default;
  virtual void allow(const std::filesystem::path& path) = 0;
  virtual bool is_allowed(const std::filesystem::path& path) const = 0;
};

// Ends the application with an explicit exit code (the exit goes ahead whatever runs).
class AppControl {
 public:
  virtual ~AppControl() = default;
  virtual void exit(int code) = 0;
};

// A desktop notification from Lumora. Plain text: the host escapes whatever the
// notification service would read as markup.
struct DesktopNotice {
  std::string title;
  std::string body;       // may be empty
  bool problem = false;  // something did not work, rather than news of success
  bool operator==(const DesktopNotice&) const = default;
};

// What the launcher icon shows while uploads run.
struct LauncherProgress {
  double fraction = 0;      // 0 to 1
  std::uint64_t count = 0;  // uploads running
  bool operator==(const LauncherProgress&) const = default;
};

// The desktop around the main window: notifications and the launcher icon. Any thread;
// nothing waits for the desktop's answer, and where no notification service or dock
// listens the calls change nothing.
class DesktopShell {
 public:
  virtual ~DesktopShell() = default;
  // Whether the main window has the focus, i.e. the person is looking at Lumora.
  virtual bool window_focused() = 0;
  // Activating the notification brings the main window to the front.
  virtual void notify(const DesktopNotice& notice) = 0;
  // nullopt takes the progress and the count off the launcher icon.
  virtual void show_launcher_progress(const std::optional<LauncherProgress>& progress) = 0;
};

// Files dragged from another application onto the main window. The host takes such drags
// away from the web view (which would otherwise navigate to a dropped file).
struct DropEvent {
  enum class Kind { Entered, Over, Dropped, Left };
  Kind kind;
  std::vector<std::filesystem::path> paths;  // Entered and Dropped: the local files, in drag order
  // Physical pixels relative to the window's content; NaN when not known (Left).
  double x;
  double y;
};

// Everything the host offers domain modules, owned by the host for the process lifetime.
struct Services {
  EventEmitter* events = nullptr;
  UrlOpener* opener = nullptr;
  FileDialog* dialog = nullptr;
  FileScope* file_scope = nullptr;
  AppControl* app = nullptr;
  DesktopShell* desktop = nullptr;
};

}  // namespace lumora::host
