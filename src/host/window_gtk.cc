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
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gdk_window) return false;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk_window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return false;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
    return true;
  });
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

}  // namespace lumora::host
