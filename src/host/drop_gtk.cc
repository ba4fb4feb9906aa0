// File drags from other applications onto the main window. WebKit would load a dropped
// file in place of the page; the host takes these drags and reports them instead. Drags
// that start inside the page (text, links, elements) stay with the web view.
#include <limits>

#include "host/host_gtk.h"

namespace lumora::host {
namespace {

constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

// An outside drag that offers a URI list: ours. Anything else goes to the web view.
bool is_outside_file_drag(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context) != nullptr) return false;
  for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next)
    if (GDK_POINTER_TO_ATOM(target->data) == uri_list_atom()) return true;
  return false;
}

std::vector<std::filesystem::path> local_paths(GtkSelectionData* data) {
  std::vector<std::filesystem::path> paths;
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return paths;
  for (gchar** uri = uris; *uri; ++uri) {
    if (gchar* file = g_filename_from_uri(*uri, nullptr, nullptr)) {
      paths.emplace_back(file);
      g_free(file);
    }
  }
  g_strfreev(uris);
  return paths;
}

void report(Host::Impl* impl, DropEvent event) {
  if (impl->on_drop) impl->on_drop(event);
}

double physical(GtkWidget* widget, int coordinate) {
  return static_cast<double>(coordinate) * gtk_widget_get_scale_factor(widget);
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* impl = static_cast<Host::Impl*>(data);
  if (!is_outside_file_drag(context)) return FALSE;
  if (!impl->drag.entered) {
    impl->drag.entered = true;
    impl->drag.awaiting_enter = true;
    impl->drag.drop_x = physical(widget, x);
    impl->drag.drop_y = physical(widget, y);
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
  } else {
    report(impl, {DropEvent::Kind::Over, {}, physical(widget, x), physical(widget, y)});
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean report_left_unless_dropped(gpointer data) {
  auto* impl = static_cast<Host::Impl*>(data);
  if (impl->drag.entered && !impl->drag.dropping) {
    impl->drag = {};
    report(impl, {DropEvent::Kind::Left, {}, kUnknown, kUnknown});
  }
  return G_SOURCE_REMOVE;
}

void on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
  auto* impl = static_cast<Host::Impl*>(data);
  if (!impl->drag.entered || !is_outside_file_drag(context)) return;
  // GTK also sends a leave right before a drop; decide once the drop had its chance.
  g_idle_add(report_left_unless_dropped, impl);
  g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* impl = static_cast<Host::Impl*>(data);
  if (!is_outside_file_drag(context)) return FALSE;
  impl->drag.dropping = true;
  impl->drag.drop_x = physical(widget, x);
  impl->drag.drop_y = physical(widget, y);
  gtk_drag_get_data(widget, context, uri_list_atom(), time);
  return TRUE;
}

void on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint, guint time,
             gpointer data) {
  auto* impl = static_cast<Host::Impl*>(data);
  if (!is_outside_file_drag(context) || !(impl->drag.dropping || impl->drag.awaiting_enter)) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  auto paths = local_paths(selection);
  if (impl->drag.dropping) {
    const double x = impl->drag.drop_x, y = impl->drag.drop_y;
    impl->drag = {};
    gtk_drag_finish(context, TRUE, FALSE, time);
    report(impl, {DropEvent::Kind::Dropped, std::move(paths), x, y});
    return;
  }
  impl->drag.awaiting_enter = false;
  report(impl, {DropEvent::Kind::Entered, std::move(paths), impl->drag.drop_x, impl->drag.drop_y});
}

}  // namespace

void install_drop_handling(Host::Impl* impl, WebKitWebView* view) {
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), impl);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), impl);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), impl);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), impl);
}

}  // namespace lumora::host
