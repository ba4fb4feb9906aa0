// lumora://localhost/: the embedded local pages, registered as a secure scheme.
#include <libsoup/soup.h>

#include "config/config.h"
#include "host/asset_table.h"
#include "host/assets.h"
#include "host/host_gtk.h"
#include "host/page_origin.h"

namespace lumora::host {
namespace {

// Ends the request with a not-found error. WebKit keeps its own copy of the error, so this one is
// freed here, and callers return at once because a request is finished only once.
void fail(WebKitURISchemeRequest* request, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer) {
  auto origin = page_origin(webkit_uri_scheme_request_get_uri(request));
  // The host is checked before any asset lookup, so a known path under another host still fails,
  // as does an address that yields no origin.
  if (!origin || origin->host != config::kAssetHost) return fail(request, "Unknown host");
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_asset(web_assets(), path ? path : "/");
  if (!served) return fail(request, "Not found");

  const std::string& body = served->body;
  // g_bytes_new copies the body: WebKit may read the stream after this function has returned and
  // `served` is gone.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  g_object_unref(stream);

  // The content type is set without parameters: "text/html; charset=utf-8" becomes "text/html".
  // With no semicolon, find gives npos and substr keeps the whole string. The header below carries
  // the full value.
  const std::string mime = served->media_type.substr(0, served->media_type.find(';'));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->media_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context) {
  const std::string scheme(config::kAssetScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_asset_request, nullptr, nullptr);
  // Registering as secure keeps these pages' content from counting as mixed content on HTTPS
  // pages; CORS-enabled lets cross-origin requests to the scheme be made under CORS rules.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace lumora::host
