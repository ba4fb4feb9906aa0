// The listener's sockets: BSD sockets on the IPv4 loopback address, served from one thread
// with poll(2), so that no connection waits behind another; no thread per connection.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "auth/callback_listener.h"

namespace lumora::auth {
namespace {

constexpr int kBacklog = 128;
constexpr std::size_t kRequestBytes = 8192;

using Clock = std::chrono::steady_clock;

bool is_loopback_peer(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
  }
  return false;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;  // the browser went away or does not read; nothing to do about it
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// An accepted loopback connection that has not sent its request yet.
struct Peer {
  int fd;
  Clock::time_point answer_by;  // then it is answered and dropped as silent
};

// Accept errors that stand for one connection that went wrong on the peer's side (Linux
// hands pending network errors of the new socket to accept): that connection is lost,
// the listener is not.
bool is_peer_error(int error) {
  switch (error) {
    case ECONNABORTED: case EPROTO: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET:
    case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case EPERM:
      return true;
    default:
      return false;
  }
}

// Every accepted loopback connection gets the page once, then is closed. Its socket is
// non-blocking: the page fits a fresh connection's send buffer, and a peer that does not
// read is not waited for.
void answer_and_close(int fd) {
  send_all(fd, completion_response());
  ::close(fd);
}

int milliseconds_until(Clock::time_point when, Clock::time_point now) {
  if (when <= now) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(when - now).count());
}

// The wait itself; the caller closes the listening socket.
CallbackOutcome serve(int listening, std::string_view expected_state, const CallbackTimings& timings,
                      std::size_t max_connections) {
  const int flags = ::fcntl(listening, F_GETFL);
  if (flags < 0 || ::fcntl(listening, F_SETFL, flags | O_NONBLOCK) != 0) return CallbackFailure::SocketFailure;
  const auto deadline = Clock::now() + timings.deadline;
  // One receive per connection, decided at once, so one buffer serves them all.
  std::array<char, kRequestBytes> buffer;
  std::vector<Peer> peers;
  std::vector<pollfd> polled;
  const auto finish = [&peers](CallbackOutcome outcome) {
    for (const Peer& peer : peers) answer_and_close(peer.fd);
    peers.clear();
    return outcome;
  };

  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) return finish(CallbackFailure::TimedOut);
    // Browsers open connections they never use, and any local program can connect and say
    // nothing: such a peer gets the page after its receive time-out and is dropped.
    std::erase_if(peers, [now](const Peer& peer) {
      if (peer.answer_by > now) return false;
      answer_and_close(peer.fd);
      return true;
    });

    polled.clear();
    auto wake = std::min(deadline, now + timings.poll_interval);
    for (const Peer& peer : peers) {
      polled.push_back({peer.fd, POLLIN, 0});
      wake = std::min(wake, peer.answer_by);
    }
    // Past the bound on open connections, further ones wait in the backlog until one of
    // these is answered.
    const bool accepting = peers.size() < max_connections;
    if (accepting) polled.push_back({listening, POLLIN, 0});
    if (::poll(polled.data(), polled.size(), milliseconds_until(wake, now)) < 0) {
      if (errno == EINTR) continue;
      return finish(CallbackFailure::SocketFailure);
    }

    // Requests in the order their connections came; the first final one ends the wait.
    std::optional<CallbackOutcome> outcome;
    std::vector<Peer> waiting;
    for (std::size_t i = 0; i < peers.size(); ++i) {
      if (outcome || polled[i].revents == 0) {
        waiting.push_back(peers[i]);
        continue;
      }
      buffer.fill(0);
      ssize_t got;
      do {
        got = ::recv(peers[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      } while (got < 0 && errno == EINTR);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        waiting.push_back(peers[i]);
        continue;
      }
      // A failed receive (a reset, say) loses that connection only: any local program can
      // make one, so it must not end the sign-in. A peer that shut down sent zero bytes.
      if (got >= 0)
        outcome = decide_callback_request(std::string_view(buffer.data(), static_cast<std::size_t>(got)),
                                          expected_state);
      answer_and_close(peers[i].fd);
    }
    peers.swap(waiting);
    if (outcome) return finish(*outcome);

    if (!accepting || polled.back().revents == 0) continue;
    now = Clock::now();
    while (peers.size() < max_connections) {
      sockaddr_storage peer{};
      socklen_t peer_size = sizeof peer;
      const int accepted =
          ::accept4(listening, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (accepted < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR || is_peer_error(errno)) continue;
        return finish(CallbackFailure::SocketFailure);
      }
      if (!is_loopback_peer(peer)) {
        ::close(accepted);  // without a byte written
        continue;
      }
      peers.push_back({accepted, now + timings.receive_timeout});
    }
  }
}

}  // namespace

CallbackListener::CallbackListener(CallbackListener&& other) noexcept
    : socket_(std::exchange(other.socket_, kNoSocket)), port_(other.port_) {}

CallbackListener& CallbackListener::operator=(CallbackListener&& other) noexcept {
  if (this != &other) {
    close();
    socket_ = std::exchange(other.socket_, kNoSocket);
    port_ = other.port_;
  }
  return *this;
}

CallbackListener::~CallbackListener() { close(); }

void CallbackListener::close() {
  if (socket_ != kNoSocket) ::close(static_cast<int>(std::exchange(socket_, kNoSocket)));
}

std::expected<CallbackListener, ListenerError> bind_callback_listener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(ListenerError::Bind);
  CallbackListener unbound(fd, 0);  // closes the socket on every failure below
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, kBacklog) != 0)
    return std::unexpected(ListenerError::Bind);
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0 || bound.sin_family != AF_INET)
    return std::unexpected(ListenerError::LocalAddress);
  CallbackListener listener(std::move(unbound));
  return CallbackListener(listener.release(), ntohs(bound.sin_port));
}

CallbackOutcome wait_for_callback(CallbackListener listener, std::string expected_state, CallbackTimings timings,
                                  std::size_t max_connections) {
  const CallbackOutcome outcome = serve(static_cast<int>(listener.handle()), expected_state, timings, std::max<std::size_t>(max_connections, 1));
  // Closed here rather than by the parameter's destructor, which may run only after the
  // caller has the outcome and is already exchanging the code.
  listener.close();
  return outcome;
}

}  // namespace lumora::auth
