// The desktop integration joined to the host's main window.
#include "desktop/desktop_gtk.h"

namespace lumora::desktop {

// Members are released in reverse order, so page_notifications and downloads let go before the
// shell they were given.
struct Desktop::State {
  host::Host::Impl* host = nullptr;
  std::unique_ptr<GtkDesktopShell> shell;
  std::shared_ptr<DownloadsState> downloads;
  std::shared_ptr<PageNotificationsState> page_notifications;
  GtkWidget* close_prompt = nullptr;  // the one question about running downloads
};

namespace {

// Feeds the atomic flag that window_focused() reads from other threads, which may not ask GTK
// themselves.
void on_active_changed(GObject* window, GParamSpec*, gpointer data) {
  static_cast<GtkDesktopShell*>(data)->note_focus(gtk_window_is_active(GTK_WINDOW(window)));
}

void on_close_answer(GtkDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<Desktop::State*>(data);
  // Cleared before the widget is destroyed, so a later close attempt builds a new question instead
  // of presenting a dead one. Dismissing the dialog with Escape gives a response other than
  // accept, so it keeps Lumora open.
  state->close_prompt = nullptr;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (response == GTK_RESPONSE_ACCEPT) state->host->finish(0);
}

// Closing the window while files come down asks first: a download lost without a word is
// a file the person believes they have. Keeping Lumora open is the answer Enter gives.
bool may_close(Desktop::State* state) {
  const std::size_t running = running_downloads(*state->downloads);
  if (running == 0) return true;
  // A second close attempt raises the question already on screen rather than stacking another; its
  // heading keeps the count from when it was built.
  if (state->close_prompt) {
    gtk_window_present(GTK_WINDOW(state->close_prompt));
    return false;
  }
  const std::string heading = running == 1 ? "A download is still running" : std::to_string(running) + " downloads are still running";
  GtkWidget* prompt = gtk_message_dialog_new(state->host->main->gtk_window(),
                                             static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", heading.c_str());
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(prompt), "Closing Lumora cancels %s, and what has come down so far is removed.",
      running == 1 ? "it" : "them");
  gtk_window_set_title(GTK_WINDOW(prompt), "Close Lumora?");
  gtk_dialog_add_buttons(GTK_DIALOG(prompt), "_Keep Downloading", GTK_RESPONSE_REJECT, "_Cancel Downloads and Close",
                         GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(prompt), GTK_RESPONSE_REJECT);
  g_signal_connect(prompt, "response", G_CALLBACK(on_close_answer), state);
  state->close_prompt = prompt;
  gtk_widget_show_all(prompt);
  // The dialog is not waited for: this close is refused now, and on_close_answer ends the host
  // later if the person accepts.
  return false;
}

}  // namespace

std::unique_ptr<Desktop> Desktop::attach(host::Host& host, DesktopSettings settings) {
  auto state = std::make_unique<State>();
  host::Host::Impl& impl = host::backend(host);
  state->host = &impl;
  // The shell comes first, because the services keep a bare pointer to it and both install calls
  // below take it by reference.
  state->shell = std::make_unique<GtkDesktopShell>(impl);
  impl.services.desktop = state->shell.get();
  remember_main_window(impl, settings.window_memory);
  state->downloads = install_downloads(impl, *state->shell, std::move(settings.hand_to_browser));
  state->page_notifications = install_page_notifications(impl, *state->shell);
  if (impl.main)
    g_signal_connect(impl.main->gtk_window(), "notify::is-active", G_CALLBACK(on_active_changed), state->shell.get());
  // Taken before the move below empties `state`. The State itself stays at the same address inside
  // Desktop, so both hooks remain valid for as long as the Desktop lives.
  State* raw = state.get();
  impl.may_close = [raw] { return may_close(raw); };
  impl.exit_hooks.push_back([raw] { cancel_downloads_for_exit(*raw->downloads); });
  return std::unique_ptr<Desktop>(new Desktop(std::move(state)));
}

Desktop::Desktop(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete, because the header only declares it and unique_ptr
// needs the full type to delete it.
Desktop::~Desktop() = default;

}  // namespace lumora::desktop
