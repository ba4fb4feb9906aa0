// A service page that cannot be loaded gives way to the local "can't reach the service"
// page, and the host loads the service again by itself: on a back-off, and at once when
// the network comes back. The page is shown as WebKit's error content for the failed
// address, so the history keeps the service's address, never the error page, and a
// reload of it asks the service again.
#include <charconv>
#include <cstring>

#include "host/assets.h"
#include "host/host_gtk.h"
#include "host/page_origin.h"
#include "host/unreachable.h"

namespace lumora::host {

struct UnreachableState {
  Host::Impl* impl = nullptr;
  WebKitWebView* view = nullptr;
  LocalPageLoad load;           // the service address being retried, and the page's own load
  std::string page_address;     // the local address of the page showing for it
  int failures = 0;             // failed loads in a row
  guint timer = 0;
  GNetworkMonitor* monitor = nullptr;
  gulong monitor_handler = 0;
  std::optional<std::chrono::seconds> fixed_delay;  // development builds only, see below

  ~UnreachableState() {
    if (timer) g_source_remove(timer);
    if (monitor && monitor_handler) g_signal_handler_disconnect(monitor, monitor_handler);
  }
};

namespace {

UnreachableState* state_of(gpointer data) { return static_cast<UnreachableState*>(data); }

void arm_retry(UnreachableState* state, std::chrono::milliseconds delay);

gboolean on_retry_time(gpointer data) {
  UnreachableState* state = state_of(data);
  state->timer = 0;
  if (state->load.target().empty()) return G_SOURCE_REMOVE;
  // Reloading now would cancel the page before it shows; it shows within moments.
  if (state->load.pending()) {
    arm_retry(state, std::chrono::seconds(1));
    return G_SOURCE_REMOVE;
  }
  // The error content stands for the failed address, so a reload asks the service again
  // in place of it, adding no history entry.
  webkit_web_view_reload(state->view);
  return G_SOURCE_REMOVE;
}

void arm_retry(UnreachableState* state, std::chrono::milliseconds delay) {
  if (state->timer) g_source_remove(state->timer);
  state->timer = g_timeout_add(static_cast<guint>(delay.count()), on_retry_time, state);
}

void on_network_changed(GNetworkMonitor*, gboolean available, gpointer data) {
  UnreachableState* state = state_of(data);
  if (!available || state->load.target().empty()) return;
  // A new network is a fresh start: no reason to wait out a back-off earned on the old one.
  state->failures = 0;
  arm_retry(state, std::chrono::milliseconds(0));
}

bool show_page(UnreachableState* state, const char* failing_address, Unreachable reason) {
  const EmbeddedAsset* asset = find_asset(web_assets(), kUnreachablePagePath);
  auto html = asset ? decompress(*asset) : std::nullopt;
  if (!html) return false;  // WebKit's own error text, rather than nothing at all

  if (!state->monitor) {
    state->monitor = g_network_monitor_get_default();
    state->monitor_handler = g_signal_connect(state->monitor, "network-changed", G_CALLBACK(on_network_changed), state);
  }
  state->load.ask(failing_address);
  state->failures += 1;
  const auto delay = state->fixed_delay.value_or(retry_delay(state->failures));
  state->page_address = unreachable_page_address(reason, state->load.target(), delay);
  webkit_web_view_load_alternate_html(state->view, html->c_str(), failing_address, state->page_address.c_str());
  arm_retry(state, delay);
  return true;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_address, GError* error, gpointer data) {
  auto reason = classify_load_failure(error);
  if (!reason || !failing_address || classify_page_address(failing_address) != PageKind::Service) return FALSE;
  return show_page(state_of(data), failing_address, *reason) ? TRUE : FALSE;
}

// WebKit refuses the connection (its policy fails every TLS error); the page says why
// and offers no way past it.
gboolean on_tls_failed(WebKitWebView*, gchar* failing_address, GTlsCertificate*, GTlsCertificateFlags,
                       gpointer data) {
  if (!failing_address || classify_page_address(failing_address) != PageKind::Service) return FALSE;
  return show_page(state_of(data), failing_address, Unreachable::NotSecure) ? TRUE : FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  UnreachableState* state = state_of(data);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* committed = webkit_web_view_get_uri(view);
  if (state->load.take_commit(committed ? committed : "")) {
    // The view names the failed address while the page shows; the document on screen is
    // the local page, and that is what a camera request from it is judged by.
    state->impl->committed_address = state->page_address;
    return;
  }
  // Some page loaded: the service answered, or the view went elsewhere.
  state->failures = 0;
  if (state->timer) g_source_remove(state->timer);
  state->timer = 0;
}

#ifndef NDEBUG
// Development builds only: one fixed wait between the page's own attempts, so that a test
// can tell an attempt the network monitor started from one the back-off started. Release
// builds never read this.
std::optional<std::chrono::seconds> fixed_delay_for_tests() {
  constexpr int kLongest = 24 * 60 * 60;  // keeps the milliseconds within a guint
  const char* text = g_getenv("LUMORA_DEV_UNREACHABLE_RETRY_SECONDS");
  if (!text) return std::nullopt;
  int seconds = 0;
  const char* end = text + std::strlen(text);
  auto [stop, error] = std::from_chars(text, end, seconds);
  if (error != std::errc() || stop != end || seconds < 1 || seconds > kLongest) return std::nullopt;
  return std::chrono::seconds(seconds);
}
#endif

}  // namespace

std::optional<Unreachable> classify_load_failure(const GError* error) {
  if (!error) return std::nullopt;
  if (error->domain == G_TLS_ERROR) return Unreachable::NotSecure;
  if (error->domain == G_RESOLVER_ERROR) return Unreachable::NameUnknown;
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CANCELLED: return std::nullopt;  // another load took over
      case G_IO_ERROR_CONNECTION_REFUSED: return Unreachable::Refused;
      case G_IO_ERROR_TIMED_OUT: return Unreachable::TimedOut;
      case G_IO_ERROR_NETWORK_UNREACHABLE:
      case G_IO_ERROR_HOST_UNREACHABLE: return Unreachable::Offline;
      default: return Unreachable::Interrupted;
    }
  }
  if (error->domain == WEBKIT_NETWORK_ERROR &&
      (error->code == WEBKIT_NETWORK_ERROR_TRANSPORT || error->code == WEBKIT_NETWORK_ERROR_FAILED))
    return Unreachable::Interrupted;
  return std::nullopt;  // cancelled loads, policy decisions, downloads: WebKit's business
}

void install_unreachable_page(Host::Impl* impl, WebKitWebView* view) {
  impl->unreachable = std::make_shared<UnreachableState>();
  UnreachableState* state = impl->unreachable.get();
  state->impl = impl;
  state->view = view;
#ifndef NDEBUG
  state->fixed_delay = fixed_delay_for_tests();
#endif
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), state);
  g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_failed), state);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), state);
}

}  // namespace lumora::host
