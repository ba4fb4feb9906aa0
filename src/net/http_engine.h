#pragma once
// The one HTTP engine that carries every upload transfer: a libcurl multi handle driven by
// its own thread. Callers hand in a request and a completion; nothing blocks the caller,
// and no thread exists per request or per upload.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "net/http.h"
#include "net/proxy_route.h"

namespace lumora::net {

struct ClientSettings {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds request_timeout{1'800'000};  // the whole request and its reply
  // PEM certificates trusted in addition to the system store. Development builds pass the
  // development service's certificate; release builds pass nothing.
  std::string extra_trust_pem;
  // Parallel connections to one host; further transfers wait for a free connection.
  long max_host_connections = 8;
  // The proxies for an address; empty: the desktop's settings (platform::proxies_for), the
  // ones the web view follows.
  ProxyLookup find_proxies{};
  // How long an origin's answer is kept: a changed setting reaches requests this late.
  std::chrono::milliseconds proxy_keep{30'000};
};

enum class EngineError {
  InitFailed,        // libcurl could not be initialised or lacks what the settings need
  BadTrustCert,      // extra_trust_pem holds no readable certificate
};

class HttpEngine {
 public:
  using Completion = std::function<void(std::expected<Response, TransportError>)>;
  using TimerDone = std::function<void(bool cancelled)>;

  // Starts the engine thread. Fails when libcurl cannot be set up as the settings ask.
  static std::expected<std::shared_ptr<HttpEngine>, EngineError> start(ClientSettings settings);

  // Stops the thread; transfers and waits still open complete with Cancelled first.
  ~HttpEngine();
  HttpEngine(const HttpEngine&) = delete;
  HttpEngine& operator=(const HttpEngine&) = delete;

  // Thread-safe. `done` runs exactly once, on the engine thread, so it must be short: hand
  // heavy work to another thread. When `cancel` is set the request is abandoned and
  // `done` receives Cancelled within about 100 ms.
  void submit(Request request, CancelFlag cancel, Completion done);

  // Thread-safe. Runs `done(false)` after `delay`, or `done(true)` within about 100 ms of
  // `cancel` being set, whichever comes first; on the engine thread.
  void after(std::chrono::milliseconds delay, CancelFlag cancel, TimerDone done);

  // Transfers and waits not yet completed (for tests and diagnostics).
  std::size_t open_count() const;

  struct Impl;

 private:
  explicit HttpEngine(std::unique_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace lumora::net
