// The start-up failure dialog: the one window a start-up that failed shows.
#include <gtk/gtk.h>

#include <string>

#include "config/config.h"
#include "host/host.h"

namespace lumora::host {

bool show_startup_failure(std::string_view title, std::string_view heading, std::string_view body) {
  // Start-up may fail before the host opened the display, or because it could not.
  if (!gtk_init_check(nullptr, nullptr)) return false;
  const std::string heading_text(heading), body_text(body), title_text(title);
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", heading_text.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", body_text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title_text.c_str());
  gtk_window_set_icon_name(GTK_WINDOW(dialog), "dialog-error");
  // Without a parent the dialog is a window of its own: in the task bar, in the middle.
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(dialog), FALSE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  gtk_window_present(GTK_WINDOW(dialog));
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Let the window system see the dialog go before the process ends.
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

}  // namespace lumora::host
