/* A file manager's part in a drag, for end-to-end tests: a window titled
 * "Lumora drag source" whose whole area drags the files named on the command line as a
 * text/uri-list, as a file manager offers them. It prints "ready" once shown and ends when
 * the drag ends. */
#include <gtk/gtk.h>
#include <stdio.h>

static char** uris;

static void on_data_get(GtkWidget* widget, GdkDragContext* context, GtkSelectionData* data, guint info, guint time,
                        gpointer user_data) {
  (void)widget, (void)context, (void)info, (void)time, (void)user_data;
  gtk_selection_data_set_uris(data, uris);
}

static void on_drag_end(GtkWidget* widget, GdkDragContext* context, gpointer user_data) {
  (void)widget, (void)context, (void)user_data;
  gtk_main_quit();
}

static gboolean on_mapped(GtkWidget* widget, GdkEvent* event, gpointer user_data) {
  (void)widget, (void)event, (void)user_data;
  printf("ready\n");
  fflush(stdout);
  return FALSE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  uris = g_new0(char*, argc);
  /* Absolute paths as given, symbolic links and all: making them canonical is the receiver's job. */
  for (int i = 1; i < argc; ++i) uris[i - 1] = g_filename_to_uri(argv[i], NULL, NULL);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Lumora drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 240, 240);
  gtk_window_move(GTK_WINDOW(window), 20, 20);
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(area), gtk_label_new("Files"));
  gtk_container_add(GTK_CONTAINER(window), area);

  GtkTargetEntry target = {"text/uri-list", 0, 0};
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(area, "drag-data-get", G_CALLBACK(on_data_get), NULL);
  g_signal_connect(area, "drag-end", G_CALLBACK(on_drag_end), NULL);
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_main();
  g_strfreev(uris);
  return 0;
}
