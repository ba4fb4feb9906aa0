// Host construction, the main window's life cycle and exit handling.
#include "host/host_gtk.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>

#include "config/config.h"
#include "host/asset_table.h"
#include "host/assets.h"
#include "host/bridge_script.h"
#include "host/graphics.h"
#include "host/ui_thread.h"

namespace lumora::host {
namespace {

constexpr int kMainViewId = 1;

Host::Impl* impl_of(gpointer data) { return static_cast<Host::Impl*>(data); }

// The window and the view share the configured background, so nothing white shows
// before the first paint or behind a transparent page.
void paint_background(GtkWindow* window, WebKitWebView* view) {
  const auto& c = config::kMainWindow.background;
  char css[96];
  std::snprintf(css, sizeof css, "window { background-color: rgba(%d,%d,%d,%.3f); }", c.red, c.green, c.blue,
                c.alpha / 255.0);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
  GdkRGBA rgba{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
  webkit_web_view_set_background_color(view, &rgba);
}

void set_icon(GtkWindow* window) {
  const EmbeddedAsset* icon = find_asset(host_resources(), "/icon.png");
  if (!icon) return;
  auto bytes = decompress(*icon);
  if (!bytes) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

std::expected<void, std::string> trust_development_certificate(WebKitWebContext* context) {
  if (config::kDevTrustCert.empty()) return {};
  GError* error = nullptr;
  const std::string pem(config::kDevTrustCert);
  GTlsCertificate* certificate = g_tls_certificate_new_from_pem(pem.c_str(), -1, &error);
  if (!certificate) {
    std::string text = "the development certificate could not be read";
    if (error) {
      text += std::string(": ") + error->message;
      g_error_free(error);
    }
    return std::unexpected(text);
  }
  const std::string host(config::kServiceHost);
  webkit_web_context_allow_tls_certificate_for_host(context, certificate, host.c_str());
  g_object_unref(certificate);
  return {};
}

// The service's page may show notifications without asking, granted to its origin alone
// before any web process starts; every other origin that asks is refused
// (requests_gtk.cc). Where they go is the desktop integration's (show-notification).
void allow_service_notifications(WebKitWebContext* context) {
  const std::string origin(config::kServiceOrigin);
  WebKitSecurityOrigin* service = webkit_security_origin_new_for_uri(origin.c_str());
  GList* allowed = g_list_append(nullptr, service);
  webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
  g_list_free(allowed);
  webkit_security_origin_unref(service);
}

void add_bridge_scripts(WebKitUserContentManager* content) {
  const std::string relay(relay_script());
  const std::string api(page_api_script());
  WebKitUserScript* relay_user_script = webkit_user_script_new_for_world(
      relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld,
      nullptr, nullptr);
  WebKitUserScript* api_user_script =
      webkit_user_script_new(api.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, relay_user_script);
  webkit_user_content_manager_add_script(content, api_user_script);
  webkit_user_script_unref(relay_user_script);
  webkit_user_script_unref(api_user_script);
}

WebKitSettings* view_settings() {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
  // getUserMedia for the service's calls; who gets a device is decided per request.
  webkit_settings_set_enable_media_stream(settings, TRUE);
  // The service streams through Media Source Extensions, as its pages do in a browser.
  webkit_settings_set_enable_mediasource(settings, TRUE);
  // This web view has no content decryption module (Debian's WebKitGTK is built without
  // Encrypted Media Extensions): the page finds no API for protected playback rather than
  // one that fails later, and can say so.
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  // Without a GPU, compositing runs through software GL and an animating page stalls the
  // X server and every bridge call with it (graphics.h).
  if (choose_compositing(probe_graphics()) == Compositing::Never)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#ifndef NDEBUG
  // Development builds only: WebKit's fake camera and microphone, for tests on machines
  // without devices. Release builds never read this.
  if (const char* mock = g_getenv("LUMORA_DEV_MOCK_CAPTURE_DEVICES"); mock && g_strcmp0(mock, "1") == 0)
    webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
#endif
  return settings;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  Host::Impl* impl = impl_of(data);
  const std::uint64_t active = impl->active_uploads ? impl->active_uploads() : 0;
  if (active != 0) {
    impl->hub.emit("desktop://close-blocked", Json::object({{"activeUploads", active}}));
    return TRUE;
  }
  if (impl->may_close && !impl->may_close()) return TRUE;
  impl->finish(0);
  return TRUE;  // the window stays until the process ends, so nothing flashes away first
}

void on_destroy(GtkWidget*, gpointer data) { impl_of(data)->finish(0); }

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  if (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED)
    impl_of(data)->main->note_maximized(event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED);
  return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  Host::Impl* impl = impl_of(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    impl->hub.forget_page(kMainViewId);
    // A prompt names the page that asked; once another page shows, its answer would apply
    // to a page the user was never asked about.
    dismiss_media_prompt(impl);
  }
  if (event == WEBKIT_LOAD_FINISHED && impl->page_loaded) {
    const char* uri = webkit_web_view_get_uri(view);
    impl->page_loaded(uri ? uri : "");
  }
}

}  // namespace

Host::Impl::Impl()
    : hub([](std::function<void()> job) { post_to_ui(std::move(job)); },
          [this](int view, const std::string& message) { deliver(view, message); }),
      dialog([this] { return main ? main->gtk_window() : nullptr; }) {
  services.events = &hub;
  services.opener = &opener;
  services.dialog = &dialog;
  services.file_scope = &scope;
  services.app = this;
}

void Host::Impl::exit(int code) {
  post_to_ui([this, code] { finish(code); });
}

void Host::Impl::finish(int code) {
  if (finishing) return;
  finishing = true;
  exit_code = code;
  if (before_exit) before_exit();
  for (auto& hook : exit_hooks) hook();
  hub.shut_down();
  gtk_main_quit();
}

std::expected<std::unique_ptr<Host>, std::string> Host::build(WebProfile profile) {
  bind_ui_thread();
  // The program name becomes the Wayland app id and the WM_CLASS instance; the class is set
  // to the same text (GDK would capitalise it) so that it equals the entry's StartupWMClass.
  const std::string desktop_id(config::kDesktopId);
  g_set_prgname(desktop_id.c_str());
  g_set_application_name(std::string(config::kProductName).c_str());
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("the display could not be opened");
  gdk_set_program_class(desktop_id.c_str());

  auto impl = std::make_unique<Impl>();

  WebKitWebContext* context = make_web_context(profile);
  register_asset_scheme(context);
  g_signal_connect(context, "initialize-notification-permissions", G_CALLBACK(+[](WebKitWebContext* c, gpointer) {
                     allow_service_notifications(c);
                   }),
                   nullptr);
  if (auto trusted = trust_development_certificate(context); !trusted) {
    g_object_unref(context);
    return std::unexpected(trusted.error());
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  add_bridge_scripts(content);
  if (!impl->install_bridge(content)) {
    g_object_unref(content);
    g_object_unref(context);
    return std::unexpected("the page bridge could not be registered");
  }

  WebKitSettings* settings = view_settings();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);

  const auto& window_settings = config::kMainWindow;
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, std::string(window_settings.title).c_str());
  GdkGeometry limits{};
  limits.min_width = window_settings.min_width;
  limits.min_height = window_settings.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(window, window_settings.decorated);
  gtk_window_set_resizable(window, window_settings.resizable);
  set_icon(window);
  paint_background(window, view);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  impl->main = std::make_unique<MainWindow>(std::string(window_settings.label), window, view);
  Impl* raw = impl.get();
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), raw);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), raw);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), raw);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), raw);
  install_drop_handling(raw, view);
  install_page_requests(raw, view);
  install_unreachable_page(raw, view);

  // The page loads while the window is still hidden: the web process starts now.
  const std::string start = std::string(config::kAssetScheme) + "://" + std::string(config::kAssetHost) + "/" +
                            std::string(window_settings.initial_page);
  webkit_web_view_load_uri(view, start.c_str());
  return std::unique_ptr<Host>(new Host(std::move(impl)));
}

Host::Host(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Host::Impl& backend(Host& host) { return *host.impl_; }
Host::~Host() = default;

Window* Host::window(std::string_view label) {
  return impl_->main && impl_->main->label() == label ? impl_->main.get() : nullptr;
}
Services& Host::services() { return impl_->services; }
EventEmitter& Host::events() { return impl_->hub; }
void Host::set_call_handler(CallHandler handler) { impl_->on_call = std::move(handler); }
void Host::set_exit_guard(std::function<std::uint64_t()> active_uploads) {
  impl_->active_uploads = std::move(active_uploads);
}
void Host::set_before_exit(std::function<void()> hook) { impl_->before_exit = std::move(hook); }
void Host::set_media_policy(std::function<MediaAnswer(const MediaRequest&)> policy) {
  impl_->media_policy = std::move(policy);
}
void Host::set_new_window_handler(std::function<void(std::string_view)> handler) {
  impl_->on_new_window = std::move(handler);
}
void Host::set_drop_handler(std::function<void(const DropEvent&)> handler) { impl_->on_drop = std::move(handler); }
void Host::set_page_loaded_observer(std::function<void(std::string_view)> observer) {
  impl_->page_loaded = std::move(observer);
}

namespace {

struct ScriptRun {
  std::function<void(std::optional<std::string>)> done;
};

void on_script_finished(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ScriptRun> run(static_cast<ScriptRun*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    if (error) g_error_free(error);
    run->done(std::nullopt);
    return;
  }
  char* json = jsc_value_to_json(value, 0);
  std::optional<std::string> text;
  if (json) text = json;
  g_free(json);
  g_object_unref(value);
  run->done(std::move(text));
}

}  // namespace

void Host::run_page_script(std::string body, std::function<void(std::optional<std::string>)> done) {
  if (!impl_->main) return done(std::nullopt);
  webkit_web_view_call_async_javascript_function(impl_->main->web_view(), body.c_str(), -1, nullptr, nullptr,
                                                 nullptr, nullptr, on_script_finished,
                                                 new ScriptRun{std::move(done)});
}

void Host::show_main_window() {
  if (!impl_->main) return;
  gtk_widget_show_all(GTK_WIDGET(impl_->main->gtk_window()));
  gtk_window_present(impl_->main->gtk_window());
}

void Host::raise_main_window(std::string activation_token) {
  post_to_ui([impl = impl_.get(), token = std::move(activation_token)] {
    if (!impl->main) return;
    GtkWindow* window = impl->main->gtk_window();
    // Still starting: show_main_window() brings it forward when start-up is done.
    if (!gtk_widget_get_visible(GTK_WIDGET(window))) return;
    if (!token.empty()) gtk_window_set_startup_id(window, token.c_str());
    gtk_window_present(window);
  });
}

int Host::run() {
  gtk_main();
  return impl_->exit_code;
}

}  // namespace lumora::host
