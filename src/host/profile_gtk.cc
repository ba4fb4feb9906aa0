// The web view's profile as WebKit holds it (profile.h): one website-data manager with its
// folders in the profile, and cookies kept the way a browser keeps them.
#include "host/host_gtk.h"

namespace lumora::host {

WebKitWebContext* make_web_context(const WebProfile& profile) {
  // Without a profile (tests, benchmarks) nothing outlives the process.
  if (profile.data.empty()) {
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    return context;
  }
  const std::string data = profile.data.string();
  const std::string cache = profile.cache.string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // Cookies with a lifetime stay, so a person stays signed in across restarts; session
  // cookies are never written to the database and end with the process, as in a browser.
  const std::string cookies = profile.cookies().string();
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context), cookies.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  return context;
}

}  // namespace lumora::host
