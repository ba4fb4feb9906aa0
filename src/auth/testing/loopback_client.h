#pragma once
// The browser's side of the listener's tests: plain client sockets on the IPv4 loopback
// address, so that one table of cases runs against BSD sockets and against Winsock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/callback_listener.h"

namespace lumora::auth::testing {

// A connection to 127.0.0.1:`port`, or kNoSocket when none could be made (nothing
// listens there).
SocketHandle connect_to(std::uint16_t port);
// Sends all of `bytes`; errors are ignored, as the listener may have closed already.
void send_bytes(SocketHandle connection, std::string_view bytes);
// Everything received until the peer closes (or the connection fails).
std::string read_to_end(SocketHandle connection);
// Whether a byte has arrived already: reads it if so, without waiting.
bool byte_waiting(SocketHandle connection);
// Ends the sending direction: the listener's receive sees the end of the stream.
void shut_down_sending(SocketHandle connection);
// Closes with a reset (SO_LINGER zero) rather than an orderly end.
void reset(SocketHandle connection);
void close_connection(SocketHandle connection);
// The IPv4 address a socket is bound to, in host order.
std::optional<std::uint32_t> bound_ipv4_address(SocketHandle socket);

}  // namespace lumora::auth::testing
