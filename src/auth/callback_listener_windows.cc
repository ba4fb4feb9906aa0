// The listener's sockets on Windows: Winsock on the IPv4 loopback address, served from one
// thread with WSAPoll, so that no connection waits behind another; no thread per
// connection. The rules and the bytes are those of the Linux listener
// (callback_listener_posix.cc); only the socket calls differ.
#include <winsock2.h>
#include <ws2tcpip.h>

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

SOCKET as_socket(SocketHandle handle) { return static_cast<SOCKET>(handle); }

// Winsock takes one start per process before any socket call. It is never undone: other
// parts of the process (the HTTP engine) use it too, and the process end releases it.
bool winsock_started() {
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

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

bool set_non_blocking(SOCKET s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

void send_all(SOCKET s, std::string_view bytes) {
  while (!bytes.empty()) {
    const int sent = ::send(s, bytes.data(), static_cast<int>(bytes.size()), 0);
    if (sent <= 0) return;  // the browser went away or does not read; nothing to do about it
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// An accepted loopback connection that has not sent its request yet.
struct Peer {
  SOCKET socket;
  Clock::time_point answer_by;  // then it is answered and dropped as silent
};

// Accept errors that stand for one connection the peer gave up before it was taken (a
// reset in the backlog): that connection is lost, the listener is not. Windows reports
// it as WSAECONNRESET; Wine as WSAENOTCONN (it reads the peer's address of the accepted
// socket, which a reset connection no longer has), which cannot concern a socket that
// listens.
bool is_peer_error(int error) {
  return error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAENOTCONN;
}

// Every accepted loopback connection gets the page once, then is closed. Its socket is
// non-blocking: the page fits a fresh connection's send buffer, and a peer that does not
// read is not waited for.
void answer_and_close(SOCKET s) {
  send_all(s, completion_response());
  ::closesocket(s);
}

int milliseconds_until(Clock::time_point when, Clock::time_point now) {
  if (when <= now) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(when - now).count());
}

// The wait itself; the caller closes the listening socket.
CallbackOutcome serve(SOCKET listening, std::string_view expected_state, const CallbackTimings& timings,
                      std::size_t max_connections) {
  if (!set_non_blocking(listening)) return CallbackFailure::SocketFailure;
  const auto deadline = Clock::now() + timings.deadline;
  // One receive per connection, decided at once, so one buffer serves them all.
  std::array<char, kRequestBytes> buffer;
  std::vector<Peer> peers;
  std::vector<WSAPOLLFD> polled;
  const auto finish = [&peers](CallbackOutcome outcome) {
    for (const Peer& peer : peers) answer_and_close(peer.socket);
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
      answer_and_close(peer.socket);
      return true;
    });

    polled.clear();
    auto wake = std::min(deadline, now + timings.poll_interval);
    // POLLRDNORM rather than POLLIN: WSAPoll refuses the priority band that POLLIN carries
    // on some systems. Errors and resets come back in revents whatever was asked.
    for (const Peer& peer : peers) {
      polled.push_back({peer.socket, POLLRDNORM, 0});
      wake = std::min(wake, peer.answer_by);
    }
    // Past the bound on open connections, further ones wait in the backlog until one of
    // these is answered.
    const bool accepting = peers.size() < max_connections;
    if (accepting) polled.push_back({listening, POLLRDNORM, 0});
    if (::WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), milliseconds_until(wake, now)) == SOCKET_ERROR) {
      if (::WSAGetLastError() == WSAEINTR) continue;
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
      const int got = ::recv(peers[i].socket, buffer.data(), static_cast<int>(buffer.size()), 0);
      if (got == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) {
        waiting.push_back(peers[i]);
        continue;
      }
      // A failed receive (a reset, say) loses that connection only: any local program can
      // make one, so it must not end the sign-in. A peer that shut down sent zero bytes.
      if (got >= 0)
        outcome = decide_callback_request(std::string_view(buffer.data(), static_cast<std::size_t>(got)),
                                          expected_state);
      answer_and_close(peers[i].socket);
    }
    peers.swap(waiting);
    if (outcome) return finish(*outcome);

    if (!accepting || polled.back().revents == 0) continue;
    now = Clock::now();
    while (peers.size() < max_connections) {
      sockaddr_storage peer{};
      int peer_size = sizeof peer;
      const SOCKET accepted = ::accept(listening, reinterpret_cast<sockaddr*>(&peer), &peer_size);
      if (accepted == INVALID_SOCKET) {
        const int error = ::WSAGetLastError();
        if (error == WSAEWOULDBLOCK) break;
        if (error == WSAEINTR || is_peer_error(error)) continue;
        return finish(CallbackFailure::SocketFailure);
      }
      if (!is_loopback_peer(peer)) {
        ::closesocket(accepted);  // without a byte written
        continue;
      }
      // accept hands the listening socket's mode on; set again so that no receive or send
      // on a connection can block the one thread that serves them all.
      if (!set_non_blocking(accepted)) {
        ::closesocket(accepted);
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
  if (socket_ != kNoSocket) ::closesocket(as_socket(std::exchange(socket_, kNoSocket)));
}

std::expected<CallbackListener, ListenerError> bind_callback_listener() {
  if (!winsock_started()) return std::unexpected(ListenerError::Bind);
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected(ListenerError::Bind);
  CallbackListener unbound(static_cast<SocketHandle>(s), 0);  // closes the socket on every failure below
  // Without it Windows lets another program bind the same address and port with
  // SO_REUSEADDR and take the browser's callback; Linux refuses that by itself.
  const BOOL exclusive = TRUE;
  if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                   sizeof exclusive) != 0)
    return std::unexpected(ListenerError::Bind);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(s, kBacklog) != 0)
    return std::unexpected(ListenerError::Bind);
  sockaddr_in bound{};
  int size = sizeof bound;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &size) != 0 || bound.sin_family != AF_INET)
    return std::unexpected(ListenerError::LocalAddress);
  CallbackListener listener(std::move(unbound));
  return CallbackListener(listener.release(), ntohs(bound.sin_port));
}

CallbackOutcome wait_for_callback(CallbackListener listener, std::string expected_state, CallbackTimings timings,
                                  std::size_t max_connections) {
  const CallbackOutcome outcome =
      serve(as_socket(listener.handle()), expected_state, timings, std::max<std::size_t>(max_connections, 1));
  // Closed here rather than by the parameter's destructor, which may run only after the
  // caller has the outcome and is already exchanging the code.
  listener.close();
  return outcome;
}

}  // namespace lumora::auth
