/* The start-up benchmark's baseline: the least a WebKitGTK application does to show a page.
 * One window of the product's size, one web view, and the boot page's own files served
 * from memory on a custom scheme, as the product serves its embedded pages.
 *
 *   startup_bare_window <folder with index.html | https URL> <never|default> <width> <height>
 *
 * Given an https URL instead of a folder, it shows that page (the service's own), trusting
 * what the system trusts, as the product's window does.
 *
 * The second argument is the hardware-acceleration policy: the benchmark passes the one
 * the product chooses on this machine, so both sides paint the same way.
 *
 * The boot page listens for the native side's ready signal; a stub of that one function
 * stands in for the product's bridge, so the page renders as it does in the product
 * instead of switching to its error state. */
#include <gtk/gtk.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char* folder;

static const char* media_type(const char* path) {
  if (g_str_has_suffix(path, ".html")) return "text/html";
  if (g_str_has_suffix(path, ".js")) return "text/javascript";
  if (g_str_has_suffix(path, ".css")) return "text/css";
  if (g_str_has_suffix(path, ".png")) return "image/png";
  return "application/octet-stream";
}

static void on_request(WebKitURISchemeRequest* request, gpointer unused) {
  (void)unused;
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!path || strstr(path, "..")) path = "/missing";
  char* file = g_build_filename(folder, path, NULL);
  gchar* bytes = NULL;
  gsize length = 0;
  GError* error = NULL;
  if (!g_file_get_contents(file, &bytes, &length, &error)) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  } else {
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes, (gssize)length, g_free);
    webkit_uri_scheme_request_finish(request, stream, (gint64)length, media_type(path));
    g_object_unref(stream);
  }
  g_free(file);
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s <page folder> <never|default> <width> <height>\n", argv[0]);
    return 2;
  }
  folder = argv[1];
  gtk_init(&argc, &argv);

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bare", on_request, NULL, NULL);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* stub = webkit_user_script_new(
      "window.__LUMORA__ = { listen: () => Promise.resolve(() => {}) };", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
  webkit_user_content_manager_add_script(content, stub);
  webkit_user_script_unref(stub);

  WebKitSettings* settings = webkit_settings_new();
  if (g_strcmp0(argv[2], "never") == 0)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, NULL));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), atoi(argv[3]), atoi(argv[4]));
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view),
                           g_str_has_prefix(argv[1], "https://") ? argv[1] : "bare://localhost/index.html");
  gtk_main();
  return 0;
}
