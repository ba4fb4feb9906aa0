// Notifications from pages. The service's page may show them, granted up front for its
// origin alone (host_gtk.cc); every other page's request is refused (requests_gtk.cc). They reach the
// desktop as Lumora's own notices, as plain text at a bounded pace; activating one brings the
// window forward and reaches the page's onclick, and the page's close() takes it away.
#include <chrono>
#include <memory>

#include "desktop/desktop_gtk.h"
#include "desktop/notices.h"
#include "host/page_origin.h"

namespace lumora::desktop {

struct PageNotificationsState : std::enable_shared_from_this<PageNotificationsState> {
  host::Host::Impl* host = nullptr;
  GtkDesktopShell* shell = nullptr;
  PageNoticeGate gate;
  std::string last_folded;  // the body of the folded notice: the last title folded
  guint timer = 0;
};

namespace {

using State = PageNotificationsState;

MonotonicClock::time_point now() { return monotonic_now(); }

void arm(State* state);

gboolean on_fold_timer(gpointer data) {
  auto* state = static_cast<State*>(data);
  state->timer = 0;
  if (auto count = state->gate.take_folded(now())) {
    Notification notice{folded_notice_title(*count), state->last_folded, "", {{"default", "Show Lumora"}}, nullptr};
    notice.on_action = [shell = state->shell](const std::string& action, const std::string& token) {
      if (action == "default") shell->present_window(token);
    };
    state->shell->show(std::move(notice));
  }
  arm(state);
  return G_SOURCE_REMOVE;
}

void arm(State* state) {
  auto due = state->gate.next_due();
  if (!due || state->timer != 0) return;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - now());
  state->timer = g_timeout_add(static_cast<guint>(std::max<std::int64_t>(wait.count(), 1)), on_fold_timer, state);
}

gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer data) {
  auto* state = static_cast<State*>(data);
  // Handled here in every case: WebKit's own way would reach the desktop unpaced.
  if (host::classify_page_address(state->host->committed_address) != host::PageKind::Service) return TRUE;
  const char* title = webkit_notification_get_title(notification);
  const char* body = webkit_notification_get_body(notification);
  if (!state->gate.offer(now())) {
    state->last_folded = notice_title(title ? title : "");
    arm(state);
    return TRUE;
  }
  std::shared_ptr<WebKitNotification> page(WEBKIT_NOTIFICATION(g_object_ref(notification)), g_object_unref);
  Notification notice{notice_title(title ? title : ""), notice_body(body ? body : ""), "", {{"default", "Show"}}, nullptr};
  notice.on_action = [shell = state->shell, page](const std::string& action, const std::string& token) {
    if (action != "default") return;
    shell->present_window(token);
    webkit_notification_clicked(page.get());
  };
  const std::uint64_t shown = state->shell->show(std::move(notice));
  // The page's close() withdraws it from the desktop too. The state may be gone by the time
  // WebKit lets go of the notification, so the handler holds it weakly.
  struct Withdrawal {
    std::weak_ptr<State> state;
    std::uint64_t shown;
  };
  g_signal_connect_data(
      notification, "closed", G_CALLBACK(+[](WebKitNotification*, gpointer data) {
        auto* withdrawal = static_cast<Withdrawal*>(data);
        if (auto state = withdrawal->state.lock()) state->shell->withdraw(withdrawal->shown);
      }),
      new Withdrawal{state->weak_from_this(), shown},
      [](gpointer data, GClosure*) { delete static_cast<Withdrawal*>(data); }, GConnectFlags{});
  return TRUE;
}

}  // namespace

std::shared_ptr<PageNotificationsState> install_page_notifications(host::Host::Impl& host, GtkDesktopShell& shell) {
  auto state = std::make_shared<State>();
  state->host = &host;
  state->shell = &shell;
  if (!host.main) return state;
  g_signal_connect(host.main->web_view(), "show-notification", G_CALLBACK(on_show_notification), state.get());
  return state;
}

}  // namespace lumora::desktop
