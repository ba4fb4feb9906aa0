// The listener's sockets: BSD sockets on the IPv4 loopback address, served from one thread
// with poll(2) by the wait both systems share (callback_serve.h).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "auth/callback_listener.h"
#include "auth/callback_serve.h"

namespace lumora::auth {
namespace {

constexpr int kBacklog = 128;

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

struct PosixSockets {
  using Socket = int;
  using PollEntry = pollfd;
  static constexpr short kReadable = POLLIN;

  bool make_non_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
  }

  serving::PollStatus poll(std::vector<pollfd>& polled, int timeout_ms) {
    if (::poll(polled.data(), polled.size(), timeout_ms) >= 0) return serving::PollStatus::Ready;
    return errno == EINTR ? serving::PollStatus::Interrupted : serving::PollStatus::Failed;
  }

  std::expected<std::size_t, serving::ReceiveError> receive(int fd, std::span<char> buffer) {
    ssize_t got;
    do {
      got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(serving::ReceiveError::WouldBlock);
    return std::unexpected(serving::ReceiveError::Lost);
  }

  serving::AcceptStatus accept(int listening, int& taken) {
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    const int accepted =
        ::accept4(listening, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (accepted < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return serving::AcceptStatus::NoneLeft;
      if (errno == EINTR || is_peer_error(errno)) return serving::AcceptStatus::Lost;
      return serving::AcceptStatus::Failed;
    }
    if (!is_loopback_peer(peer)) {
      ::close(accepted);  // without a byte written
      return serving::AcceptStatus::Lost;
    }
    taken = accepted;
    return serving::AcceptStatus::Taken;
  }

  void answer_and_close(int fd) { auth::answer_and_close(fd); }
};

}  // namespace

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
  PosixSockets sockets;
  const CallbackOutcome outcome = serving::serve(sockets, static_cast<int>(listener.handle()), expected_state, timings,
                                                 std::max<std::size_t>(max_connections, 1));
  // Closed here rather than by the parameter's destructor, which may run only after the
  // caller has the outcome and is already exchanging the code.
  listener.close();
  return outcome;
}

}  // namespace lumora::auth
