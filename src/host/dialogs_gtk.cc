// The shell opener and the native open-file dialog.
#include <future>

#include "core/check.h"
#include "host/host_gtk.h"
#include "host/ui_thread.h"

namespace lumora::host {

namespace {

// The camera and microphone settings pages have no handler on a Linux desktop. Where the
// GNOME settings application is installed, its own camera and microphone panels are the
// same place; elsewhere the link cannot be opened.
const char* desktop_privacy_panel(std::string_view url) {
  if (url == "ms-settings:privacy-webcam") return "camera";
  if (url == "ms-settings:privacy-microphone") return "microphone";
  return nullptr;
}

bool open_privacy_panel(const char* panel) {
  gchar* program = g_find_program_in_path("gnome-control-center");
  if (!program) return false;
  gchar* argv[] = {program, const_cast<gchar*>(panel), nullptr};
  const bool started = g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr);
  g_free(program);
  return started;
}

}  // namespace

bool GtkUrlOpener::open(std::string_view url) {
  return call_on_ui([text = std::string(url)] {
    GError* error = nullptr;
    bool opened = g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error);
    if (error) g_error_free(error);
    if (!opened)
      if (const char* panel = desktop_privacy_panel(text)) opened = open_privacy_panel(panel);
    return opened;
  });
}

namespace {

struct DialogRun {
  GtkFileChooserNative* chooser = nullptr;
  std::promise<std::vector<std::filesystem::path>> chosen;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* run = static_cast<DialogRun*>(data);
  std::vector<std::filesystem::path> files;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* list = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* item = list; item; item = item->next) {
      if (char* path = g_file_get_path(G_FILE(item->data))) {
        files.emplace_back(path);
        g_free(path);
      }
    }
    g_slist_free_full(list, g_object_unref);
  }
  run->chosen.set_value(std::move(files));
  g_object_unref(run->chooser);
  delete run;
}

}  // namespace

std::vector<std::filesystem::path> GtkFileDialog::pick_files(std::string_view title) {
  // The UI thread never waits for itself; the dialog is shown without a nested loop and
  // its answer comes back through the response signal.
  LUMORA_CHECK(!on_ui_thread());
  auto* run = new DialogRun;
  auto chosen = run->chosen.get_future();
  post_to_ui([this, run, text = std::string(title)] {
    run->chooser = gtk_file_chooser_native_new(text.c_str(), parent_(), GTK_FILE_CHOOSER_ACTION_OPEN, "_Open",
                                               "_Cancel");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(run->chooser), TRUE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(run->chooser), TRUE);
    g_signal_connect(run->chooser, "response", G_CALLBACK(on_dialog_response), run);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(run->chooser));
  });
  return chosen.get();
}

}  // namespace lumora::host
