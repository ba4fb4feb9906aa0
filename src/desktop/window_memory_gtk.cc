// The main window opens as the person left it, and what they leave is written down.
#include <vector>

#include "desktop/desktop_gtk.h"
#include "desktop/window_memory.h"
#include "platform/platform.h"

// Last: Xlib's macros (None, Bool, ...) must not meet the declarations above.
#include <gdk/gdkx.h>

namespace lumora::desktop {
namespace {

// What is remembered of the main window, and when it is next written down. UI thread; it
// lives as long as the process.
struct WindowMemory {
  std::filesystem::path file;
  RememberedWindow state;
  bool seen = false;    // the person's window reported its size or state at least once
  guint save_timer = 0;
};

void save(WindowMemory* memory);

// A resize or a move by hand sends many changes in a row; the file is written once they
// have stopped for this long, and at exit.
constexpr guint kSaveAfterMs = 1000;

// Work areas (without panels) of the monitors now attached, the primary one first.
std::vector<Area> monitor_work_areas(GdkDisplay* display) {
  std::vector<Area> areas;
  if (!display) return areas;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle work{};
    gdk_monitor_get_workarea(monitor, &work);
    Area area{work.x, work.y, work.width, work.height};
    if (monitor == primary) areas.insert(areas.begin(), area);
    else areas.push_back(area);
  }
  return areas;
}

// Only X11 lets an application place its own windows; elsewhere no position is kept.
bool positions_allowed(GdkDisplay* display) { return display && GDK_IS_X11_DISPLAY(display); }

std::optional<RememberedWindow> read_remembered(const std::filesystem::path& file) {
  auto info = platform::file_info(file);
  if (!info || !info->regular || info->size > kWindowMemoryMaxBytes) return std::nullopt;
  auto bytes = platform::read_file(file);
  if (!bytes) return std::nullopt;
  return read_window_memory(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

gboolean on_save_timer(gpointer data) {
  auto* memory = static_cast<WindowMemory*>(data);
  memory->save_timer = 0;
  save(memory);
  return G_SOURCE_REMOVE;
}

void schedule_save(WindowMemory* memory) {
  if (memory->save_timer != 0) g_source_remove(memory->save_timer);
  memory->save_timer = g_timeout_add(kSaveAfterMs, on_save_timer, memory);
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto& memory = *static_cast<WindowMemory*>(data);
  GtkWindow* window = GTK_WINDOW(widget);
  // The size to restore to is the normal one; a maximised window's size is the screen's.
  // The window manager may report the new size before the new state: both are asked.
  if (!gtk_widget_get_mapped(widget) || memory.state.maximized) return FALSE;
  constexpr auto kNotNormal = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED;
  if (gdk_window_get_state(gtk_widget_get_window(widget)) & kNotNormal) return FALSE;
  gtk_window_get_size(window, &memory.state.width, &memory.state.height);
  if (positions_allowed(gtk_widget_get_display(widget))) {
    Point position;
    gtk_window_get_position(window, &position.x, &position.y);
    memory.state.position = position;
  }
  memory.seen = true;
  schedule_save(&memory);
  return FALSE;
}

gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* memory = static_cast<WindowMemory*>(data);
  if (!(event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED)) return FALSE;
  memory->state.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  memory->seen = true;
  schedule_save(memory);
  return FALSE;
}

// Writes what is remembered now, if anything changed was seen.
void save(WindowMemory* memory_pointer) {
  auto& memory = *memory_pointer;
  if (memory.save_timer != 0) {
    g_source_remove(memory.save_timer);
    memory.save_timer = 0;
  }
  if (memory.file.empty() || !memory.seen) return;
  const std::string text = write_window_memory(memory.state);
  // Written whole under another name and renamed, so a crash never leaves half a file.
  std::filesystem::path temp = memory.file;
  temp += ".tmp";
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (!platform::write_file(temp, bytes)) return;  // the next change or exit tries again
  std::error_code ec;
  std::filesystem::rename(temp, memory.file, ec);
  if (ec) std::filesystem::remove(temp, ec);
}

}  // namespace

void remember_main_window(host::Host::Impl& host, const std::filesystem::path& file) {
  if (!host.main) return;
  GtkWindow* window = host.main->gtk_window();
  auto* memory_pointer = new WindowMemory;  // lives as long as the process, as the window does
  auto& memory = *memory_pointer;
  memory.file = file;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  const auto areas = monitor_work_areas(display);
  const auto remembered = file.empty() ? std::nullopt : read_remembered(file);
  const WindowPlacement placement = place_window(remembered, areas);

  gtk_window_set_default_size(window, placement.width, placement.height);
  if (placement.position && positions_allowed(display)) {
    gtk_window_move(window, placement.position->x, placement.position->y);
  } else {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }
  if (placement.maximized) gtk_window_maximize(window);
  memory.state = {placement.width, placement.height, placement.position, placement.maximized};

  if (file.empty()) return;
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), memory_pointer);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_state), memory_pointer);
  host.exit_hooks.push_back([memory_pointer] { save(memory_pointer); });
}

}  // namespace lumora::desktop
