// What the page asks of the desktop beyond the bridge: the camera and the microphone, and
// new windows. WebKit refuses a permission request nobody answers and drops a new-window
// request nobody handles; the host answers both itself. A camera request is judged by the
// document that committed, which the main frame's load events tell.
#include "host/host_gtk.h"
#include "host/page_origin.h"

namespace lumora::host {
namespace {

constexpr const char* kPromptTitle = "Camera and microphone access";

Host::Impl* impl_of(gpointer data) { return static_cast<Host::Impl*>(data); }

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  impl_of(data)->main->note_button_press(*event);
  return FALSE;  // the page still gets the press
}

gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer data) {
  impl_of(data)->main->note_button_release();
  return FALSE;
}

gboolean on_key_press(GtkWidget*, GdkEventKey*, gpointer data) {
  impl_of(data)->main->note_key_press();
  return FALSE;
}

// "https://host:port" as the user should read it; the address itself when it has no host.
std::string origin_for_people(const std::string& address) {
  auto origin = page_origin(address);
  if (!origin || origin->host.empty()) return address;
  std::string text = origin->scheme + "://" + origin->host;
  if (origin->port && !((origin->scheme == "https" && *origin->port == 443) ||
                        (origin->scheme == "http" && *origin->port == 80)))
    text += ":" + std::to_string(*origin->port);
  return text;
}

std::string devices_for_people(const MediaRequest& request) {
  if (request.camera && request.microphone) return "your camera and microphone";
  return request.camera ? "your camera" : "your microphone";
}

void close_prompt(Host::Impl* impl, bool allow) {
  WebKitPermissionRequest* request = impl->prompted_request;
  GtkWidget* prompt = impl->media_prompt;
  impl->prompted_request = nullptr;
  impl->media_prompt = nullptr;
  if (request) {
    if (allow)
      webkit_permission_request_allow(request);
    else
      webkit_permission_request_deny(request);
    g_object_unref(request);
  }
  if (prompt) gtk_widget_destroy(prompt);
}

void on_prompt_response(GtkDialog*, gint response, gpointer data) {
  close_prompt(impl_of(data), response == GTK_RESPONSE_ACCEPT);
}

void show_prompt(Host::Impl* impl, WebKitPermissionRequest* request, const MediaRequest& media) {
  GtkWidget* prompt = gtk_message_dialog_new(impl->main->gtk_window(), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s wants to use %s.",
                                             origin_for_people(media.document).c_str(),
                                             devices_for_people(media).c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(prompt), "Allow this only if you trust the page.");
  gtk_window_set_title(GTK_WINDOW(prompt), kPromptTitle);
  gtk_dialog_add_buttons(GTK_DIALOG(prompt), "_Deny", GTK_RESPONSE_REJECT, "_Allow", GTK_RESPONSE_ACCEPT, nullptr);
  // Enter or Escape, or closing the prompt, answers Deny.
  gtk_dialog_set_default_response(GTK_DIALOG(prompt), GTK_RESPONSE_REJECT);
  impl->media_prompt = prompt;
  impl->prompted_request = WEBKIT_PERMISSION_REQUEST(g_object_ref(request));
  g_signal_connect(prompt, "response", G_CALLBACK(on_prompt_response), impl);
  gtk_widget_show_all(prompt);
  gtk_window_present(GTK_WINDOW(prompt));
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  Host::Impl* impl = impl_of(data);
  // Whatever else a page asks for (geolocation, pointer lock, media keys, notifications of a
  // page that may not show them, ...) is refused outright. The service page's notifications
  // are allowed up front, so it is never asked about here.
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    webkit_permission_request_deny(request);
    return TRUE;
  }
  auto* media_request = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  MediaRequest media;
  media.microphone = webkit_user_media_permission_is_for_audio_device(media_request);
  media.camera = webkit_user_media_permission_is_for_video_device(media_request);
  if (!(media.microphone || media.camera)) {  // screen capture: refused
    webkit_permission_request_deny(request);
    return TRUE;
  }
  media.document = impl->committed_address;
  media.main_frame_loading = impl->main_frame_loading;
  media.user_initiated = impl->main->recently_activated();

  const MediaAnswer answer = impl->media_policy ? impl->media_policy(media) : MediaAnswer::Refuse;
  if (answer == MediaAnswer::Allow) {
    webkit_permission_request_allow(request);
    return TRUE;
  }
  if (answer == MediaAnswer::Refuse) {
    webkit_permission_request_deny(request);
    return TRUE;
  }
  // One prompt at a time: a page asking again while the user decides is refused rather
  // than stacking prompts the user would have to answer blind.
  if (impl->media_prompt) {
    webkit_permission_request_deny(request);
    return TRUE;
  }
  show_prompt(impl, request, media);
  return TRUE;
}

// Only the main frame's loads reach this signal. A load that fails or is replaced ends in
// FINISHED too, leaving the document that committed last.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  Host::Impl* impl = impl_of(data);
  switch (event) {
    case WEBKIT_LOAD_STARTED:
    case WEBKIT_LOAD_REDIRECTED:
      impl->main_frame_loading = true;
      break;
    case WEBKIT_LOAD_COMMITTED: {
      const char* address = webkit_web_view_get_uri(view);
      impl->committed_address = address ? address : "";
      impl->main_frame_loading = false;
      break;
    }
    case WEBKIT_LOAD_FINISHED:
      impl->main_frame_loading = false;
      break;
  }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  Host::Impl* impl = impl_of(data);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* address = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (address && impl->on_new_window) impl->on_new_window(address);
  return nullptr;  // never a second web view
}

}  // namespace

void dismiss_media_prompt(Host::Impl* impl) { close_prompt(impl, false); }

void install_page_requests(Host::Impl* impl, WebKitWebView* view) {
  gtk_widget_add_events(GTK_WIDGET(view), GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_KEY_PRESS_MASK);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), impl);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_button_release), impl);
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_key_press), impl);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), impl);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), impl);
  g_signal_connect(view, "create", G_CALLBACK(on_create), impl);
}

}  // namespace lumora::host
