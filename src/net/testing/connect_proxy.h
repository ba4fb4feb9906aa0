#pragma once
// An HTTP proxy on loopback for tests, as far as https through a proxy needs one: it reads
// a CONNECT request and either opens the tunnel (when the request carries the credentials
// it demands, if any) or answers 407. It records each CONNECT target and the credentials
// offered.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lumora::net::testing {

class ConnectProxy {
 public:
  // `credentials`: "user:password" a client must offer (Basic), or none.
  explicit ConnectProxy(std::optional<std::string> credentials = std::nullopt);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return port_; }
  // "host:port" of each CONNECT, in arrival order.
  std::vector<std::string> targets() const;

 private:
  void serve();
  void handle(int client);

  std::optional<std::string> credentials_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::vector<std::thread> handlers_;
  std::thread acceptor_;
};

// A loopback port where nothing listens: a connection to it is refused.
int refused_port();

}  // namespace lumora::net::testing
