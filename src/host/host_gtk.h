#pragma once
// Private to the GTK backend (host/ and the desktop integration's *_gtk.cc files): the
// objects behind Host.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/limits.h"
#include "host/bridge_intake.h"
#include "host/event_hub.h"
#include "host/file_scope.h"
#include "host/host.h"
#include "host/unreachable.h"

namespace lumora::host {

// The main window and its web view. Every method may be called from any thread.
class MainWindow final : public Window {
 public:
  MainWindow(std::string label, GtkWindow* window, WebKitWebView* view)
      : label_(std::move(label)), window_(window), view_(view) {}

  std::string label() const override { return label_; }
  std::optional<std::string> current_address() override;
  bool request_close() override;
  bool minimize() override;
  std::optional<bool> is_maximized() override;
  bool set_maximized(bool maximized) override;
  bool start_drag() override;
  bool set_title(std::string_view title) override;
  bool set_capture_excluded(bool excluded) override;
  bool navigate(std::string_view url) override;

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  // UI thread: the window manager reported the maximised state.
  void note_maximized(bool maximized);
  // UI thread: input on the web view. A held button press is what a window move starts
  // from; a press or a key counts as the user acting on the page.
  void note_button_press(const GdkEventButton& event);
  void note_button_release();
  void note_key_press();
  // UI thread: whether the user acted on the page within the last few seconds.
  bool recently_activated() const;

 private:
  std::string label_;
  GtkWindow* window_;
  WebKitWebView* view_;
  // What we last asked for, until the window manager confirms: without one (a bare X
  // server) GTK's own flag never changes, and toggling must still alternate.
  std::optional<bool> maximize_requested_;

  struct Press {
    guint button;
    gdouble x_root, y_root;
    guint32 time;
  };
  std::optional<Press> held_press_;  // pressed and not yet released
  gint64 last_activation_us_ = -1;   // monotonic time of the last press; -1 = none yet
};

struct UnreachableState;  // unreachable_gtk.cc

class GtkUrlOpener final : public UrlOpener {
 public:
  bool open(std::string_view url) override;
};

class GtkFileDialog final : public FileDialog {
 public:
  explicit GtkFileDialog(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}
  std::vector<std::filesystem::path> pick_files(std::string_view title) override;

 private:
  std::function<GtkWindow*()> parent_;
};

struct Host::Impl final : AppControl {
  Impl();
  void exit(int code) override;  // AppControl: any thread
  void finish(int code);          // UI thread: the exit goes ahead

  // Bridge (bridge_gtk.cc).
  bool install_bridge(WebKitUserContentManager* content);  // false when WebKit refused the handler
  void handle_call(WebKitWebView* view, JSCValue* message, WebKitScriptMessageReply* reply);
  void deliver(int view, const std::string& message);

  std::unique_ptr<MainWindow> main;
  EventHub hub;
  CallsInFlight calls_in_flight{limits::kMaxCallsInFlight, limits::kMaxCallBytesInFlight};
  PathScope scope;
  GtkUrlOpener opener;
  GtkFileDialog dialog;
  Services services;  // `desktop` is filled in by the desktop integration

  CallHandler on_call;
  std::function<std::uint64_t()> active_uploads;
  std::function<void()> before_exit;
  // More that runs just before an exit goes ahead, after before_exit, in the order added.
  std::vector<std::function<void()>> exit_hooks;
  // Asked when the person closes the window and no upload keeps it open: false keeps the
  // window (whoever said so may finish() later).
  std::function<bool()> may_close;
  std::function<void(std::string_view)> page_loaded;

  std::function<MediaAnswer(const MediaRequest&)> media_policy;
  // The document a camera request comes from: the main frame's address as it committed
  // (the view's own address names a started load's target at once), and whether a
  // main-frame load is on its way. Kept by requests_gtk.cc.
  std::string committed_address;
  bool main_frame_loading = false;

  // The page shown while the service cannot be reached, and its retries.
  std::shared_ptr<UnreachableState> unreachable;

  std::function<void(std::string_view)> on_new_window;
  // The one camera/microphone prompt that may be showing, and the request it answers.
  GtkWidget* media_prompt = nullptr;
  WebKitPermissionRequest* prompted_request = nullptr;

  std::function<void(const DropEvent&)> on_drop;
  struct DragState {
    bool entered = false;        // an outside file drag is over the window
    bool awaiting_enter = false; // its file list was asked for, to report the entry
    bool dropping = false;       // dropped; its file list was asked for
    double drop_x = 0, drop_y = 0;
  } drag;

  bool finishing = false;
  int exit_code = 0;
};

// The objects behind `host`, for the backend's files.
Host::Impl& backend(Host& host);

// File drags from other applications (drop_gtk.cc).
void install_drop_handling(Host::Impl* impl, WebKitWebView* view);

// Input tracking, camera and microphone requests, new-window requests (requests_gtk.cc).
void install_page_requests(Host::Impl* impl, WebKitWebView* view);
// Closes a prompt whose page went away, denying its request. UI thread.
void dismiss_media_prompt(Host::Impl* impl);

// Service loads that fail: the local page in their place, and the retries
// (unreachable_gtk.cc). Installed after install_page_requests.
void install_unreachable_page(Host::Impl* impl, WebKitWebView* view);
// The page's reason for a failed load; nullopt for failures that are not about reaching
// the service (a cancelled load, a policy decision), which WebKit handles.
std::optional<Unreachable> classify_load_failure(const GError* error);

// The web context over the profile's website-data manager (profile_gtk.cc).
WebKitWebContext* make_web_context(const WebProfile& profile);

// The asset scheme (scheme_gtk.cc).
void register_asset_scheme(WebKitWebContext* context);

}  // namespace lumora::host
