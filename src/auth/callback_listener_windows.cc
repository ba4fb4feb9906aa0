// The listener's sockets on Windows: Winsock on the IPv4 loopback address, served from one
// thread with WSAPoll, so that no connection waits behind another; no thread per
// connection. The wait is the Linux listener's (callback_serve.h); only the socket calls
// differ.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "auth/callback_listener.h"
#include "auth/callback_serve.h"

namespace lumora::auth {
namespace {

constexpr int kBacklog = 128;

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

struct WinsockSockets {
  using Socket = SOCKET;
  using PollEntry = WSAPOLLFD;
  // POLLRDNORM rather than POLLIN: WSAPoll refuses the priority band that POLLIN carries
  // on some systems. Errors and resets come back in revents whatever was asked.
  static constexpr short kReadable = POLLRDNORM;

  bool make_non_blocking(SOCKET s) { return set_non_blocking(s); }

  serving::PollStatus poll(std::vector<WSAPOLLFD>& polled, int timeout_ms) {
    if (::WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), timeout_ms) != SOCKET_ERROR)
      return serving::PollStatus::Ready;
    return ::WSAGetLastError() == WSAEINTR ? serving::PollStatus::Interrupted : serving::PollStatus::Failed;
  }

  std::expected<std::size_t, serving::ReceiveError> receive(SOCKET s, std::span<char> buffer) {
    const int got = ::recv(s, buffer.data(), static_cast<int>(buffer.size()), 0);
    if (got != SOCKET_ERROR) return static_cast<std::size_t>(got);
    if (::WSAGetLastError() == WSAEWOULDBLOCK) return std::unexpected(serving::ReceiveError::WouldBlock);
    return std::unexpected(serving::ReceiveError::Lost);
  }

  serving::AcceptStatus accept(SOCKET listening, SOCKET& taken) {
    sockaddr_storage peer{};
    int peer_size = sizeof peer;
    const SOCKET accepted = ::accept(listening, reinterpret_cast<sockaddr*>(&peer), &peer_size);
    if (accepted == INVALID_SOCKET) {
      const int error = ::WSAGetLastError();
      if (error == WSAEWOULDBLOCK) return serving::AcceptStatus::NoneLeft;
      if (error == WSAEINTR || is_peer_error(error)) return serving::AcceptStatus::Lost;
      return serving::AcceptStatus::Failed;
    }
    if (!is_loopback_peer(peer)) {
      ::closesocket(accepted);  // without a byte written
      return serving::AcceptStatus::Lost;
    }
    // accept hands the listening socket's mode on; set again so that no receive or send
    // on a connection can block the one thread that serves them all.
    if (!set_non_blocking(accepted)) {
      ::closesocket(accepted);
      return serving::AcceptStatus::Lost;
    }
    taken = accepted;
    return serving::AcceptStatus::Taken;
  }

  void answer_and_close(SOCKET s) { auth::answer_and_close(s); }
};

}  // namespace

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
  WinsockSockets sockets;
  const CallbackOutcome outcome = serving::serve(sockets, as_socket(listener.handle()), expected_state, timings,
                                                 std::max<std::size_t>(max_connections, 1));
  // Closed here rather than by the parameter's destructor, which may run only after the
  // caller has the outcome and is already exchanging the code.
  listener.close();
  return outcome;
}

}  // namespace lumora::auth
