/*
 * Implements the loopback test client on Winsock, with a SOCKET carried inside the SocketHandle.
 * connect_to starts Winsock on first use; the other functions take a socket that exists already
 * and start nothing. The caller ends each connection once, with either close_connection or reset.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "auth/testing/loopback_client.h"

namespace lumora::auth::testing {
namespace {

SOCKET as_socket(SocketHandle handle) { return static_cast<SOCKET>(handle); }

}  // namespace

SocketHandle connect_to(std::uint16_t port) {
  // Winsock takes one start per process before any socket call; it is never undone.
  static const bool started = [] {
    // Runs once even when several visit threads connect together, as a static's initialization is
    // guarded. A failed start is remembered and not tried again.
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return kNoSocket;
  // Not inheritable, so a child process cannot hold the connection open after it is closed here.
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return kNoSocket;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::closesocket(s);
    return kNoSocket;
  }
  return static_cast<SocketHandle>(s);
}

void send_bytes(SocketHandle connection, std::string_view bytes) {
  while (!bytes.empty()) {
    const int sent = ::send(as_socket(connection), bytes.data(), static_cast<int>(bytes.size()), 0);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

std::string read_to_end(SocketHandle connection) {
  std::string all;
  char chunk[4096];
  for (;;) {
    const int got = ::recv(as_socket(connection), chunk, sizeof chunk, 0);
    if (got <= 0) break;
    all.append(chunk, static_cast<std::size_t>(got));
  }
  return all;
}

bool byte_waiting(SocketHandle connection) {
  // No MSG_DONTWAIT in Winsock: look first, then take the byte that is there.
  WSAPOLLFD polled{as_socket(connection), POLLRDNORM, 0};
  // A timeout of 0 returns at once. The result 1 can also mean an error or a hang-up, so revents
  // is checked for readable data as well.
  if (::WSAPoll(&polled, 1, 0) != 1 || (polled.revents & POLLRDNORM) == 0) return false;
  char byte = 0;
  // Readable also covers the peer's orderly close, where recv gives 0 and the answer is false.
  return ::recv(as_socket(connection), &byte, 1, 0) == 1;
}

void shut_down_sending(SocketHandle connection) { ::shutdown(as_socket(connection), SD_SEND); }

void reset(SocketHandle connection) {
  const linger abort_on_close{1, 0};
  ::setsockopt(as_socket(connection), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_on_close),
               sizeof abort_on_close);
  ::closesocket(as_socket(connection));
}

void close_connection(SocketHandle connection) { ::closesocket(as_socket(connection)); }

std::optional<std::uint32_t> bound_ipv4_address(SocketHandle socket) {
  sockaddr_in bound{};
  int size = sizeof bound;
  if (::getsockname(as_socket(socket), reinterpret_cast<sockaddr*>(&bound), &size) != 0 ||
      bound.sin_family != AF_INET)
    return std::nullopt;
  return ntohl(bound.sin_addr.s_addr);
}

}  // namespace lumora::auth::testing
