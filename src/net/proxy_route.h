#pragma once
// Which proxy, if any, carries a request: the platform's answer for the request's origin,
// turned into what libcurl takes, asked off the engine thread and kept for a short while.
// The one place Lumora's own requests learn the desktop's network path, so that they take
// the same one as the web view.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::net {

// The proxies named for one address, most preferred first ("direct://": none), or why
// there is no answer.
using ProxyLookup = std::function<std::expected<std::vector<std::string>, std::string>(const std::string& url)>;

// The proxy libcurl is given (CURLOPT_PROXY); empty means a direct connection. The first
// entry of the list that libcurl speaks wins: "direct://" gives a direct connection,
// http and https proxies stay as they are, SOCKS proxies let the proxy resolve the name as
// the web view's do. With no entry libcurl speaks, the connection is direct.
std::string curl_proxy(const std::vector<std::string>& proxies);

// "https://host:port" of an absolute URL, in lower case, without credentials or path;
// empty when the URL has no authority.
std::string origin_of(std::string_view url);

// Answers per origin, each kept for `keep`; lookups run one at a time on a thread of its own.
class ProxyRoutes {
 public:
  // `answered` runs on the lookup thread after each answer is stored (it wakes the engine).
  ProxyRoutes(ProxyLookup lookup, std::chrono::milliseconds keep, std::function<void()> answered);
  // Does not wait for a lookup under way (a PAC script may take long): its thread ends
  // after it, without calling `answered`.
  ~ProxyRoutes();
  ProxyRoutes(const ProxyRoutes&) = delete;
  ProxyRoutes& operator=(const ProxyRoutes&) = delete;

  // The proxy for `origin` when a fresh answer is stored; otherwise nullopt, and a lookup
  // is asked for (once per origin until it answers). A lookup that fails counts as
  // "direct", as in a browser whose PAC script fails.
  std::optional<std::string> route(const std::string& origin);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lumora::net
