/*
 * Implements the loopback test client on POSIX sockets, with a file descriptor as the
 * SocketHandle. The caller owns what connect_to returns and ends it once, with either
 * close_connection or reset; shut_down_sending leaves it open for reading. Errors carry no detail:
 * a send stops, and a read ends with what it has.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "auth/testing/loopback_client.h"

namespace lumora::auth::testing {

SocketHandle connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNoSocket;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return kNoSocket;
  }
  return fd;
}

void send_bytes(SocketHandle connection, std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the listener has closed would raise SIGPIPE
    // and end the test process.
    const ssize_t sent = ::send(static_cast<int>(connection), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

std::string read_to_end(SocketHandle connection) {
  std::string all;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::recv(static_cast<int>(connection), chunk, sizeof chunk, 0);
    if (got <= 0) break;
    all.append(chunk, static_cast<std::size_t>(got));
  }
  return all;
}

bool byte_waiting(SocketHandle connection) {
  char byte = 0;
  // With nothing there recv gives -1, and after the peer's close 0, so both compare false.
  return ::recv(static_cast<int>(connection), &byte, 1, MSG_DONTWAIT) == 1;
}

void shut_down_sending(SocketHandle connection) { ::shutdown(static_cast<int>(connection), SHUT_WR); }

void reset(SocketHandle connection) {
  // Lingering on with zero seconds makes the close drop unsent data and send a reset.
  const linger abort_on_close{1, 0};
  ::setsockopt(static_cast<int>(connection), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  ::close(static_cast<int>(connection));
}

void close_connection(SocketHandle connection) { ::close(static_cast<int>(connection)); }

std::optional<std::uint32_t> bound_ipv4_address(SocketHandle socket) {
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  if (::getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&bound), &size) != 0 ||
      bound.sin_family != AF_INET)
    return std::nullopt;
  return ntohl(bound.sin_addr.s_addr);
}

}  // namespace lumora::auth::testing
