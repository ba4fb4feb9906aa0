// The listener's sockets: BSD sockets on the IPv4 loopback address, one connection at a
// time, no thread per connection.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <thread>
#include <utility>

#include "auth/callback_listener.h"

namespace lumora::auth {
namespace {

constexpr int kBacklog = 128;
constexpr std::size_t kRequestBytes = 8192;

using Clock = std::chrono::steady_clock;

struct Connection {
  int fd;
  ~Connection() { ::close(fd); }
};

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
    if (sent <= 0) return;  // the browser went away; nothing to do about it
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

enum class Received { Bytes, SilentTooLong, Failed };

// One receive, bounded by the time-out; a peer that shut down counts as zero bytes.
Received receive_once(int fd, std::chrono::milliseconds timeout, std::array<char, kRequestBytes>& buffer,
                      std::size_t& length) {
  buffer.fill(0);
  length = 0;
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return Received::Failed;
  ssize_t got;
  do {
    got = ::recv(fd, buffer.data(), buffer.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? Received::SilentTooLong : Received::Failed;
  length = static_cast<std::size_t>(got);
  return Received::Bytes;
}

}  // namespace

CallbackListener::CallbackListener(CallbackListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

CallbackListener& CallbackListener::operator=(CallbackListener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
  }
  return *this;
}

CallbackListener::~CallbackListener() { close(); }

void CallbackListener::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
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

CallbackOutcome wait_for_callback(CallbackListener listener, std::string expected_state, CallbackTimings timings) {
  const int fd = listener.fd();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return CallbackFailure::SocketFailure;
  const auto deadline = Clock::now() + timings.deadline;
  std::array<char, kRequestBytes> buffer;

  for (;;) {
    if (Clock::now() >= deadline) return CallbackFailure::TimedOut;
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    // Blocking mode on the accepted socket: its receive waits up to the time-out.
    const int accepted = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC);
    if (accepted < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        std::this_thread::sleep_for(timings.poll_interval);
        continue;
      }
      return CallbackFailure::SocketFailure;
    }
    Connection connection{accepted};
    if (!is_loopback_peer(peer)) continue;  // closed without a byte written

    std::size_t length = 0;
    const Received received = receive_once(connection.fd, timings.receive_timeout, buffer, length);
    std::optional<CallbackOutcome> outcome;
    if (received == Received::Failed) outcome = CallbackFailure::SocketFailure;
    if (received == Received::Bytes)
      outcome = decide_callback_request(std::string_view(buffer.data(), length), expected_state);
    send_all(connection.fd, completion_response());
    if (outcome) return *outcome;
  }
}

}  // namespace lumora::auth
