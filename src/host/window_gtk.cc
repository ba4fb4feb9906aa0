// Window operations for page commands; each runs on the UI thread, inline when the
// caller is already there.
#include "host/host_gtk.h"
#include "host/ui_thread.h"
#include "platform/platform.h"

namespace lumora::host {

std::optional<std::string> MainWindow::current_address() {
  return call_on_ui([this]() -> std::optional<std::string> {
    const char* uri = webkit_web_view_get_uri(view_);
    if (!uri) return std::nullopt;
    return std::string(uri);
  });
}

bool MainWindow::request_close() {
  return call_on_ui([this] {
    // The same path as the title bar's close button: delete-event, then exit handling.
    gtk_window_close(window_);
    return true;
  });
}

bool MainWindow::minimize() {
  return call_on_ui([this] {
    gtk_window_iconify(window_);
    return true;
  });
}

std::optional<bool> MainWindow::is_maximized() {
  return call_on_ui([this]() -> std::optional<bool> {
    if (maximize_requested_) return *maximize_requested_;
    return gtk_window_is_maximized(window_) != FALSE;
  });
}

bool MainWindow::set_maximized(bool maximized) {
  return call_on_ui([this, maximized] {
    maximize_requested_ = maximized;
    if (maximized)
      gtk_window_maximize(window_);
    else
      gtk_window_unmaximize(window_);
    return true;
  });
}

void MainWindow::note_maximized(bool) {
  // The window manager answered; from now on its word is the state.
  maximize_requested_.reset();
}

bool MainWindow::start_drag() {
  return call_on_ui([this] {
    // The window system moves the window from the press the page is handling, exactly as
    // from a press on the title bar. Without a held press a move would stick to the pointer.
    if (!held_press_ || !gtk_widget_get_window(GTK_WIDGET(window_))) return false;
    const Press press = *held_press_;
    held_press_.reset();
    gtk_window_begin_move_drag(window_, static_cast<gint>(press.button), static_cast<gint>(press.x_root),
                               static_cast<gint>(press.y_root), press.time);
    return true;
  });
}

// How long a press or key counts as the user acting on the page: the few seconds that
// browsers give transient user activation (5 s in Chromium), long enough for a page to
// react to a click through an asynchronous call, short enough that a click minutes ago
// does not open the camera.
constexpr gint64 kActivationMicroseconds = 5 * G_USEC_PER_SEC;

void MainWindow::note_button_press(const GdkEventButton& event) {
  last_activation_us_ = g_get_monotonic_time();
  if (event.type == GDK_BUTTON_PRESS) held_press_ = Press{event.button, event.x_root, event.y_root, event.time};
}

void MainWindow::note_button_release() { held_press_.reset(); }

void MainWindow::note_key_press() { last_activation_us_ = g_get_monotonic_time(); }

bool MainWindow::recently_activated() const {
  return last_activation_us_ >= 0 && g_get_monotonic_time() - last_activation_us_ <= kActivationMicroseconds;
}

bool MainWindow::set_title(std::string_view title) {
  return call_on_ui([this, text = std::string(title)] {
    gtk_window_set_title(window_, text.c_str());
    return true;
  });
}

bool MainWindow::set_capture_excluded(bool excluded) {
  return call_on_ui([this, excluded] {
    return platform::set_capture_excluded(gtk_widget_get_window(GTK_WIDGET(window_)), excluded).has_value();
  });
}

bool MainWindow::navigate(std::string_view url) {
  return call_on_ui([this, text = std::string(url)] {
    webkit_web_view_load_uri(view_, text.c_str());
    return true;
  });
}

}  // namespace lumora::host
