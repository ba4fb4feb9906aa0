#include "net/proxy_route.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <thread>

namespace lumora::net {

using Clock = std::chrono::steady_clock;

struct ProxyRoutes::State {
  ProxyLookup lookup;
  std::chrono::milliseconds keep;
  std::function<void()> answered;

  std::mutex mutex;
  std::condition_variable wanted;
  std::deque<std::string> queue;                                            // origins to look up
  struct Answer {
    Clock::time_point until;
    std::string proxy;
    bool used = false;  // an answer serves the requests that waited for it, however short `keep`
  };
  std::map<std::string, Answer> known;
  std::set<std::string> asked;  // queued or being looked up
  bool stopping = false;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wanted.wait(lock, [&] { return stopping || !queue.empty(); });
      if (stopping) return;
      std::string origin = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      // The address of the origin, not of the request: a PAC script then sees no path,
      // as browsers show it none for https, and one answer serves the whole origin.
      auto found = lookup(origin + "/");
      std::string proxy = found ? curl_proxy(*found) : std::string();
      lock.lock();
      if (stopping) return;
      known[origin] = Answer{Clock::now() + keep, std::move(proxy)};
      asked.erase(origin);
      answered();
    }
  }
};

std::string curl_proxy(const std::vector<std::string>& proxies) {
  for (const auto& proxy : proxies) {
    auto separator = proxy.find("://");
    if (separator == std::string::npos) continue;
    std::string scheme = proxy.substr(0, separator);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::string rest = proxy.substr(separator + 3);
    if (scheme == "direct") return {};
    if (rest.empty()) continue;
    if (scheme == "http" || scheme == "https") return scheme + "://" + rest;
    // GIO's "socks" is any version; version 5 with the name resolved by the proxy is what
    // the web view's own SOCKS client speaks first.
    if (scheme == "socks" || scheme == "socks5" || scheme == "socks5h") return "socks5h://" + rest;
    if (scheme == "socks4a" || scheme == "socks4") return scheme + "://" + rest;
  }
  return {};
}

std::string origin_of(std::string_view url) {
  auto separator = url.find("://");
  if (separator == std::string_view::npos) return {};
  auto start = separator + 3;
  auto end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return {};
  std::string origin = std::string(url.substr(0, separator)) + "://" + std::string(authority);
  std::transform(origin.begin(), origin.end(), origin.begin(), [](unsigned char c) { return std::tolower(c); });
  return origin;
}

ProxyRoutes::ProxyRoutes(ProxyLookup lookup, std::chrono::milliseconds keep, std::function<void()> answered)
    : state_(std::make_shared<State>()) {
  state_->lookup = std::move(lookup);
  state_->keep = keep;
  state_->answered = std::move(answered);
  // The thread shares the state, so a lookup still running when the engine goes finds it
  // alive; it sees `stopping` and ends.
  std::thread([state = state_] { state->run(); }).detach();
}

ProxyRoutes::~ProxyRoutes() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wanted.notify_all();
}

std::optional<std::string> ProxyRoutes::route(const std::string& origin) {
  std::lock_guard lock(state_->mutex);
  if (auto it = state_->known.find(origin); it != state_->known.end()) {
    auto& answer = it->second;
    if (!answer.used || answer.until > Clock::now()) {
      answer.used = true;
      return answer.proxy;
    }
    state_->known.erase(it);
  }
  if (state_->asked.insert(origin).second) {
    state_->queue.push_back(origin);
    state_->wanted.notify_one();
  }
  return std::nullopt;
}

}  // namespace lumora::net
