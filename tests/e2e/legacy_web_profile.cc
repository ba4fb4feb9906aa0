// Leaves a web profile where earlier versions of Lumora had one: WebKit's own default
// folders for the program name (a default web context, no website-data manager of ours).
// It stores a localStorage value and an IndexedDB record for the service origin, the way
// the service page does, and ends once they are written.
//
//   lumora_e2e_legacy_web_profile <service origin>
//
// Prints "stored" and exits 0 when both are in; 1 otherwise.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#if defined(__SANITIZE_THREAD__)
// A web view in this process, as in lumora and the boot page test: the C-library calls of
// libraries built without ThreadSanitizer (WebKit's, the toolkit's) are not checked, or TSan
// reports their own hand-overs and this helper ends before it has stored anything.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif

namespace {

constexpr const char* kStore = R"JS(
localStorage.setItem("profile-e2e", "from an earlier version");
await new Promise((resolve, reject) => {
  const open = indexedDB.open("profile-e2e", 1);
  open.onupgradeneeded = () => open.result.createObjectStore("records");
  open.onerror = () => reject(open.error);
  open.onsuccess = () => {
    const transaction = open.result.transaction("records", "readwrite");
    transaction.objectStore("records").put("from an earlier version", "record");
    transaction.oncomplete = () => { open.result.close(); resolve(); };
    transaction.onerror = () => reject(transaction.error);
  };
});
return localStorage.getItem("profile-e2e");
)JS";

int exit_code = 1;
guint time_limit = 0;

void on_stored(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    std::fprintf(stderr, "the page could not store its values: %s\n", error ? error->message : "no reason given");
    if (error) g_error_free(error);
    gtk_main_quit();
    return;
  }
  g_object_unref(value);
  std::puts("stored");
  exit_code = 0;
  // WebKit writes localStorage in batches; give its storage process a moment to write.
  g_timeout_add(1500, [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  webkit_web_view_call_async_javascript_function(view, kStore, -1, nullptr, nullptr, nullptr, nullptr, on_stored,
                                                 nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: lumora_e2e_legacy_web_profile <service origin>\n", stderr);
    return 2;
  }
  // The name earlier versions ran under: WebKit names its default folders after it.
  g_set_prgname("app.lumora.desktop");
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("no display\n", stderr);
    return 1;
  }
  WebKitWebContext* context = webkit_web_context_new();
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  // A page of the service origin without the network: storage belongs to the origin.
  const std::string address = std::string(argv[1]) + "/app";
  webkit_web_view_load_html(view, "<!doctype html><title>Lumora</title>", address.c_str());
  time_limit = g_timeout_add_seconds(20, [](gpointer) -> gboolean {
    std::fputs("the page did not store its values within 20 s\n", stderr);
    time_limit = 0;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  if (time_limit) g_source_remove(time_limit);
  gtk_widget_destroy(window);
  g_object_unref(context);
  return exit_code;
}
