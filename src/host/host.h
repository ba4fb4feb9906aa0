#pragma once
// The web-view host: GTK main loop, the main window with its web view, the local asset
// scheme, the page bridge with its permission check, events, dialogs, the URL opener,
// the file scope and exit handling. GTK and WebKit stay behind this interface.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "host/bridge_protocol.h"
#include "host/profile.h"
#include "host/services.h"

namespace lumora::host {

// Answers one page call. REQUIRES: called exactly once, from any thread.
using Responder = std::function<void(CallAnswer)>;

// Receives every page call that passed the host's permission check, on the UI thread.
// `window` is the calling window (never null for calls from the main window).
using CallHandler = std::function<void(std::string command, Json args, Window* window, Responder answer)>;

// A page of the main window asks for the camera or the microphone. Only the document on
// screen can ask, so it is named by the address its main frame committed, never by the
// address a started load is heading for.
struct MediaRequest {
  std::string document;             // committed main-frame address; empty before the first commit
  bool main_frame_loading = false;  // a main-frame load has started and not yet committed or failed
  bool microphone = false;
  bool camera = false;
  bool user_initiated = false;  // a button or key press on the page came just before
};

enum class MediaAnswer {
  Allow,   // at once, no prompt
  Ask,     // the person decides in a prompt naming the document's origin
  Refuse,  // at once, no prompt
};

class Host {
 public:
  // Initialises GTK, creates the main window "main" and starts loading the boot page in
  // it; the window stays hidden until show_main_window(), so a start-up that fails after
  // this never shows one. REQUIRES: called once, on the thread that then calls run(). The
  // error text says what failed (no display, unreadable development certificate, ...).
  // Where the window opens, and what the desktop around it shows, is the desktop
  // integration's (desktop/desktop.h), attached before the window shows.
  // `profile`: where the web view keeps cookies, storage and its cache (profile.h), made
  // ready by prepare_profile() before this. Empty: nothing outlives the process.
  static std::expected<std::unique_ptr<Host>, std::string> build(WebProfile profile = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // nullptr when no window has that label.
  Window* window(std::string_view label);
  // Owned by the host; valid until the process ends.
  Services& services();
  EventEmitter& events();

  // The rest: UI thread, before run().
  void set_call_handler(CallHandler handler);
  // Consulted when the user closes the window: the combined count of active uploads.
  // Non-zero keeps the application running and tells the page "desktop://close-blocked".
  void set_exit_guard(std::function<std::uint64_t()> active_uploads);
  // Runs on the UI thread just before any exit goes ahead (close or explicit code).
  void set_before_exit(std::function<void()> hook);
  // Receives the main window's file drags, on the UI thread. Without a handler dropped
  // files are still kept from the web view, and nothing else happens.
  void set_drop_handler(std::function<void(const DropEvent&)> handler);
  // Camera and microphone requests are answered as `policy` says; Ask puts the request to
  // the user in a prompt on the main window, default Deny. Without a policy, and for other
  // kinds of permission, requests are refused.
  void set_media_policy(std::function<MediaAnswer(const MediaRequest&)> policy);
  // Links and scripts that ask for a new window hand their address here; no second web
  // view or popup ever opens. Without a handler such requests do nothing.
  void set_new_window_handler(std::function<void(std::string_view address)> handler);
  // Told the address of every page whose load finished (benchmarks, diagnostics).
  void set_page_loaded_observer(std::function<void(std::string_view address)> observer);

  // Diagnostics and benchmarks: runs `body` as an async function in the main window's page
  // world and hands the JSON text of its result (nullopt on failure) to `done` on the UI
  // thread. UI thread.
  void run_page_script(std::string body, std::function<void(std::optional<std::string>)> done);

  // Maps the main window and brings it to the front. UI thread.
  void show_main_window();

  // Brings the main window to the front (out of the task bar, above other windows, with
  // the focus) once it is shown; a window still hidden while start-up runs comes forward
  // when it shows. `activation_token`: the launcher's startup or activation id, which lets
  // the window manager hand the focus over; empty when there is none. Any thread.
  void raise_main_window(std::string activation_token = {});

  // Runs the event loop until an exit goes ahead; returns the exit code.
  int run();

  struct Impl;  // the backend's; opaque here

 private:
  friend Impl& backend(Host& host);
  explicit Host(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Tells the person why start-up failed in a modal error dialog titled `title`, with no
// other window, and returns once they closed it. Opens the display itself when the host
// has not; false (nothing shown) when no display can be opened. The thread that runs GTK.
bool show_startup_failure(std::string_view title, std::string_view heading, std::string_view body);

}  // namespace lumora::host
