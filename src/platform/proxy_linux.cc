// The desktop's proxy for an address, through GIO: the same resolver (and so the same
// settings, PAC script and environment) as the web view's network process.
#include <gio/gio.h>

#include "platform/platform.h"

namespace lumora::platform {

std::expected<std::vector<std::string>, OsError> proxies_for(std::string_view url) {
  // Owned by GIO and shared by every thread; the GNOME module takes its own lock. Its
  // settings object follows changes through the default main context, which the UI thread
  // runs, so a change made while Lumora runs is seen without a restart.
  GProxyResolver* resolver = g_proxy_resolver_get_default();
  GError* error = nullptr;
  const std::string address(url);
  gchar** found = g_proxy_resolver_lookup(resolver, address.c_str(), nullptr, &error);
  if (!found) {
    OsError failure{0, "look up the proxy", error ? error->message : "the proxy resolver gave no answer"};
    g_clear_error(&error);
    return std::unexpected(std::move(failure));
  }
  std::vector<std::string> proxies;
  for (gchar** proxy = found; *proxy; ++proxy) proxies.emplace_back(*proxy);
  g_strfreev(found);
  return proxies;
}

}  // namespace lumora::platform
