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
#include <set>

#include "config/config.h"
#include "desktop/desktop_gtk.h"
#include "desktop/notices.h"
#include "host/ui_thread.h"

namespace lumora::desktop {
namespace {

constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
constexpr const char* kLauncherInterface = "com.canonical.Unity.LauncherEntry";
constexpr const char* kLauncherPath = "/app/lumora/desktop/LauncherEntry";
// The notifications still open that activation or a withdrawal may act on; older ones the
// desktop has long put away.
constexpr std::size_t kNotificationsRemembered = 8;
// Notices waiting for the bus or the service's first answer. Senders keep their own pace, so
// this is only reached when the service never answers; the oldest go first.
constexpr std::size_t kNoticesWaiting = 16;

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
  host::Host::Impl* host = nullptr;

  enum class Bus { NotAsked, Connecting, Ready, Absent } bus_state = Bus::NotAsked;
  GDBusConnection* bus = nullptr;
  enum class Capabilities { NotAsked, Asking, Known } capabilities = Capabilities::NotAsked;
  bool body_markup = false;  // the service reads markup in the body, so text must be escaped

  // What waits for the bus (and, for notices, for the service's capabilities).
  struct Waiting {
    std::uint64_t serial = 0;
    Notification notice;
  };
  std::deque<Waiting> notices;
  std::uint64_t last_serial = 0;
  // Sent, the service's number not yet known; and those of them already withdrawn, which
  // are closed as soon as their number comes.
  std::set<std::uint64_t> sent, withdrawn_while_sent;
  bool launcher_waits = false;
  std::optional<host::LauncherProgress> uploads, downloads;

  struct Open {
    guint32 id = 0;
    std::uint64_t serial = 0;
    std::function<void(const std::string&, const std::string&)> on_action;
    std::string token;  // the activation token the service sent for it
  };
  std::deque<Open> open;  // our open notifications, newest last

  void pump();
  void send_notice(Waiting waiting);
  void close(guint32 id);
  void withdraw(std::uint64_t serial);
  void send_launcher();
  void on_signal(const gchar* name, GVariant* parameters);
  Open* find(guint32 id);
  void forget(guint32 id);
  void present(const std::string& token);
};

namespace {

using State = GtkDesktopShell::State;

struct Sending {
  State* state;
  std::uint64_t serial;
  std::function<void(const std::string&, const std::string&)> on_action;
};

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
  std::unique_ptr<Sending> sending(static_cast<Sending*>(data));
  State* state = sending->state;
  // No notification service: the notice is lost, as it would be on a desktop without one.
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  state->sent.erase(sending->serial);
  const bool withdrawn = state->withdrawn_while_sent.erase(sending->serial) > 0;
  if (!reply) return;
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  if (withdrawn) return state->close(id);
  state->open.push_back({id, sending->serial, std::move(sending->on_action), {}});
  while (state->open.size() > kNotificationsRemembered) state->open.pop_front();
}

}  // namespace

void State::pump() {
  if (bus_state == Bus::NotAsked) {
    // Asked on first use, never at start-up: most runs notify nothing.
    bus_state = Bus::Connecting;
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, this);
    return;
  }
  if (bus_state == Bus::Connecting) return;
  if (bus_state == Bus::Absent) {
    notices.clear();
    launcher_waits = false;
    return;
  }
  if (launcher_waits) {
    send_launcher();
    launcher_waits = false;
  }
  if (notices.empty()) return;
  if (capabilities == Capabilities::NotAsked) {
    capabilities = Capabilities::Asking;
    g_dbus_connection_call(bus, kNotifications, kNotificationsPath, kNotifications, "GetCapabilities", nullptr,
                           G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_capabilities, this);
    return;
  }
  if (capabilities == Capabilities::Asking) return;
  while (!notices.empty()) {
    send_notice(std::move(notices.front()));
    notices.pop_front();
  }
}

void State::send_notice(Waiting waiting) {
  Notification& notice = waiting.notice;
  sent.insert(waiting.serial);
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
  for (const auto& [id, label] : notice.actions) {
    g_variant_builder_add(&actions, "s", id.c_str());
    g_variant_builder_add(&actions, "s", label.c_str());
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(desktop_id.c_str()));
  if (!notice.category.empty())
    g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string(notice.category.c_str()));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
  const std::string product(config::kProductName);
  GVariant* parameters = g_variant_new("(susssasa{sv}i)", product.c_str(), 0u, desktop_id.c_str(), summary.c_str(),
                                       body.c_str(), &actions, &hints, -1);
  g_dbus_connection_call(bus, kNotifications, kNotificationsPath, kNotifications, "Notify", parameters,
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_notified,
                         new Sending{this, waiting.serial, std::move(notice.on_action)});
}

void State::close(guint32 id) {
  g_dbus_connection_call(bus, kNotifications, kNotificationsPath, kNotifications, "CloseNotification",
                         g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

void State::withdraw(std::uint64_t serial) {
  if (std::erase_if(notices, [serial](const Waiting& w) { return w.serial == serial; }) > 0) return;
  if (sent.contains(serial)) {
    withdrawn_while_sent.insert(serial);
    return;
  }
  auto it = std::find_if(open.begin(), open.end(), [serial](const Open& o) { return o.serial == serial; });
  if (it == open.end()) return;
  const guint32 id = it->id;
  open.erase(it);
  close(id);
}

void State::send_launcher() {
  const auto progress = combine_launcher_progress(uploads, downloads);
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

State::Open* State::find(guint32 id) {
  auto it = std::find_if(open.begin(), open.end(), [id](const Open& o) { return o.id == id; });
  return it == open.end() ? nullptr : &*it;
}

void State::on_signal(const gchar* name, GVariant* parameters) {
  guint32 id = 0;
  // Only our own notifications: the service's signals reach every client on the bus.
  if (g_strcmp0(name, "ActionInvoked") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    Open* ours = find(id);
    if (!ours) return;
    auto on_action = std::move(ours->on_action);
    const std::string token = ours->token;
    forget(id);  // an action ends the notification
    if (on_action) on_action(action, token);
  } else if (g_strcmp0(name, "ActivationToken") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    const gchar* token = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &token);
    if (Open* ours = find(id)) ours->token = token;
  } else if (g_strcmp0(name, "NotificationClosed") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    forget(id);
  }
}

void State::forget(guint32 id) {
  std::erase_if(open, [id](const Open& o) { return o.id == id; });
}

void State::present(const std::string& token) {
  GtkWindow* window = host->main ? host->main->gtk_window() : nullptr;
  if (!window) return;
  guint32 time = GDK_CURRENT_TIME;
  // The service's activation token lets the window past focus-stealing prevention
  // (Wayland's xdg-activation, or an X11 startup id with the click's time).
  if (!token.empty()) gtk_window_set_startup_id(window, token.c_str());
#ifdef GDK_WINDOWING_X11
  // X11 window managers judge the request by its time: the server's now is no earlier
  // than the click on the notification.
  if (GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window)); gdk_window && GDK_IS_X11_WINDOW(gdk_window))
    time = gdk_x11_get_server_time(gdk_window);
#endif
  gtk_window_present_with_time(window, time);
}

GtkDesktopShell::GtkDesktopShell(host::Host::Impl& host) : state_(std::make_unique<State>()) { state_->host = &host; }

GtkDesktopShell::~GtkDesktopShell() = default;

bool GtkDesktopShell::window_focused() { return focused_.load(); }

void GtkDesktopShell::note_focus(bool focused) { focused_.store(focused); }

void GtkDesktopShell::notify(const host::DesktopNotice& notice) {
  Notification notification{notice.title, notice.body, notice.problem ? "transfer.error" : "transfer.complete",
                            {{"default", "Show Lumora"}}, nullptr};
  host::post_to_ui([this, notification = std::move(notification)]() mutable {
    notification.on_action = [this](const std::string& action, const std::string& token) {
      if (action == "default") present_window(token);
    };
    show(std::move(notification));
  });
}

std::uint64_t GtkDesktopShell::show(Notification notification) {
  const std::uint64_t serial = ++state_->last_serial;
  state_->notices.push_back({serial, std::move(notification)});
  while (state_->notices.size() > kNoticesWaiting) state_->notices.pop_front();
  state_->pump();
  return serial;
}

void GtkDesktopShell::withdraw(std::uint64_t notification) { state_->withdraw(notification); }

void GtkDesktopShell::show_launcher_progress(const std::optional<host::LauncherProgress>& progress) {
  // Only the newest state matters; one still waiting for the bus is replaced.
  host::post_to_ui([state = state_.get(), progress] {
    state->uploads = progress;
    state->launcher_waits = true;
    state->pump();
  });
}

void GtkDesktopShell::show_download_progress(const std::optional<host::LauncherProgress>& progress) {
  state_->downloads = progress;
  state_->launcher_waits = true;
  state_->pump();
}

void GtkDesktopShell::present_window(const std::string& activation_token) { state_->present(activation_token); }

}  // namespace lumora::desktop
