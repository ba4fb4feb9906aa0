// Notifications through the desktop's notification service (org.freedesktop.Notifications)
// and progress on the launcher icon (com.canonical.Unity.LauncherEntry, which KDE Plasma,
// Dash to Dock and Plank read), both spoken over the session bus with GDBus directly: the
// process has no GApplication, and needs none for either.
#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <deque>
#include <map>
#include <memory>

#include "config/config.h"
#include "host/host_gtk.h"
#include "host/ui_thread.h"

namespace lumora::host {
namespace {

constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
constexpr const char* kLauncherInterface = "com.canonical.Unity.LauncherEntry";
constexpr const char* kLauncherPath = "/app/lumora/desktop/LauncherEntry";
// The notifications still open that activation may raise the window for; older ones the
// desktop has long put away.
constexpr std::size_t kNotificationsRemembered = 8;

std::string app_uri() { return "application://" + std::string(config::kDesktopId) + ".desktop"; }

// D-Bus strings must be valid UTF-8, or the whole message is refused.
std::string valid_utf8(const std::string& text) {
  gchar* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

}  // namespace

// Lives on the UI thread; the shell's methods post to it.
struct GtkDesktopShell::State {
  std::function<GtkWindow*()> main_window;

  enum class Bus { NotAsked, Connecting, Ready, Absent } bus_state = Bus::NotAsked;
  GDBusConnection* bus = nullptr;
  enum class Capabilities { NotAsked, Asking, Known } capabilities = Capabilities::NotAsked;
  bool body_markup = false;  // the service reads markup in the body, so text must be escaped

  // What waits for the bus (and, for notices, for the service's capabilities).
  std::deque<DesktopNotice> notices;
  std::optional<std::optional<LauncherProgress>> launcher;

  std::deque<guint32> ours;                 // ids of our open notifications, newest last
  std::map<guint32, std::string> tokens;    // activation tokens the service sent for them

  void pump();
  void send_notice(const DesktopNotice& notice);
  void send_launcher(const std::optional<LauncherProgress>& progress);
  void on_signal(const gchar* name, GVariant* parameters);
  void forget(guint32 id);
  void raise_window(guint32 id);
};

namespace {

using State = GtkDesktopShell::State;

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  auto* state = static_cast<State*>(data);
  state->bus = g_bus_get_finish(result, nullptr);
  state->bus_state = state->bus ? State::Bus::Ready : State::Bus::Absent;
  if (state->bus) {
    g_dbus_connection_signal_subscribe(
        state->bus, kNotifications, kNotifications, nullptr, kNotificationsPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant* parameters,
           gpointer data) { static_cast<State*>(data)->on_signal(name, parameters); },
        state, nullptr);
  }
  state->pump();
}

void on_capabilities(GObject* source, GAsyncResult* result, gpointer data) {
  auto* state = static_cast<State*>(data);
  // A service that does not answer this still gets notices, as plain text.
  if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr)) {
    GVariantIter* capabilities = nullptr;
    g_variant_get(reply, "(as)", &capabilities);
    const gchar* capability = nullptr;
    while (g_variant_iter_loop(capabilities, "&s", &capability))
      if (g_strcmp0(capability, "body-markup") == 0) state->body_markup = true;
    g_variant_iter_free(capabilities);
    g_variant_unref(reply);
  }
  state->capabilities = State::Capabilities::Known;
  state->pump();
}

void on_notified(GObject* source, GAsyncResult* result, gpointer data) {
  auto* state = static_cast<State*>(data);
  // No notification service: the notice is lost, as it would be on a desktop without one.
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (!reply) return;
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  state->ours.push_back(id);
  while (state->ours.size() > kNotificationsRemembered) state->forget(state->ours.front());
}

}  // namespace

void State::pump() {
  if (bus_state == Bus::NotAsked) {
    // Asked on first use, never at start-up: most runs upload nothing.
    bus_state = Bus::Connecting;
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, this);
    return;
  }
  if (bus_state == Bus::Connecting) return;
  if (bus_state == Bus::Absent) {
    notices.clear();
    launcher.reset();
    return;
  }
  if (launcher) {
    send_launcher(*launcher);
    launcher.reset();
  }
  if (notices.empty()) return;
  if (capabilities == Capabilities::NotAsked) {
    capabilities = Capabilities::Asking;
    g_dbus_connection_call(bus, kNotifications, kNotificationsPath, kNotifications, "GetCapabilities", nullptr,
                           G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_capabilities, this);
    return;
  }
  if (capabilities == Capabilities::Asking) return;
  for (const auto& notice : notices) send_notice(notice);
  notices.clear();
}

void State::send_notice(const DesktopNotice& notice) {
  const std::string summary = valid_utf8(notice.title);
  std::string body = valid_utf8(notice.body);
  if (body_markup) {
    gchar* escaped = g_markup_escape_text(body.c_str(), -1);
    body = escaped;
    g_free(escaped);
  }
  const std::string desktop_id(config::kDesktopId);
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // "default" is the action of a click on the notification itself.
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "Show Lumora");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(desktop_id.c_str()));
  g_variant_builder_add(&hints, "{sv}", "category",
                        g_variant_new_string(notice.problem ? "transfer.error" : "transfer.complete"));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
  const std::string product(config::kProductName);
  GVariant* parameters = g_variant_new("(susssasa{sv}i)", product.c_str(), 0u, desktop_id.c_str(), summary.c_str(),
                                       body.c_str(), &actions, &hints, -1);
  g_dbus_connection_call(bus, kNotifications, kNotificationsPath, kNotifications, "Notify", parameters,
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_notified, this);
}

void State::send_launcher(const std::optional<LauncherProgress>& progress) {
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "progress", g_variant_new_double(progress ? progress->fraction : 0.0));
  g_variant_builder_add(&properties, "{sv}", "progress-visible", g_variant_new_boolean(progress.has_value()));
  g_variant_builder_add(&properties, "{sv}", "count",
                        g_variant_new_int64(progress ? static_cast<gint64>(progress->count) : 0));
  g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(progress.has_value()));
  const std::string uri = app_uri();
  // A broadcast: every dock on the bus listens for it, none is asked.
  g_dbus_connection_emit_signal(bus, nullptr, kLauncherPath, kLauncherInterface, "Update",
                                g_variant_new("(sa{sv})", uri.c_str(), &properties), nullptr);
}

void State::on_signal(const gchar* name, GVariant* parameters) {
  guint32 id = 0;
  if (g_strcmp0(name, "ActionInvoked") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    if (g_strcmp0(action, "default") == 0) raise_window(id);
  } else if (g_strcmp0(name, "ActivationToken") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    const gchar* token = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &token);
    if (std::find(ours.begin(), ours.end(), id) != ours.end()) tokens[id] = token;
  } else if (g_strcmp0(name, "NotificationClosed") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    forget(id);
  }
}

void State::forget(guint32 id) {
  std::erase(ours, id);
  tokens.erase(id);
}

void State::raise_window(guint32 id) {
  // Only our own notifications: the service's signals reach every client on the bus.
  if (std::find(ours.begin(), ours.end(), id) == ours.end()) return;
  GtkWindow* window = main_window();
  if (!window) return;
  guint32 time = GDK_CURRENT_TIME;
  // The service's activation token lets the window past focus-stealing prevention
  // (Wayland's xdg-activation, or an X11 startup id with the click's time).
  if (auto token = tokens.find(id); token != tokens.end()) gtk_window_set_startup_id(window, token->second.c_str());
#ifdef GDK_WINDOWING_X11
  // X11 window managers judge the request by its time: the server's now is no earlier
  // than the click on the notification.
  if (GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window)); gdk_window && GDK_IS_X11_WINDOW(gdk_window))
    time = gdk_x11_get_server_time(gdk_window);
#endif
  gtk_window_present_with_time(window, time);
  forget(id);
}

GtkDesktopShell::GtkDesktopShell(std::function<GtkWindow*()> main_window) : state_(std::make_unique<State>()) {
  state_->main_window = std::move(main_window);
}

GtkDesktopShell::~GtkDesktopShell() = default;

bool GtkDesktopShell::window_focused() { return focused_.load(); }

void GtkDesktopShell::note_focus(bool focused) { focused_.store(focused); }

void GtkDesktopShell::notify(const DesktopNotice& notice) {
  post_to_ui([state = state_.get(), notice] {
    state->notices.push_back(notice);
    state->pump();
  });
}

void GtkDesktopShell::show_launcher_progress(const std::optional<LauncherProgress>& progress) {
  // Only the newest state matters; one still waiting for the bus is replaced.
  post_to_ui([state = state_.get(), progress] {
    state->launcher = progress;
    state->pump();
  });
}

}  // namespace lumora::host
