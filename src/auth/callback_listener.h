#pragma once
// The loopback callback listener of a browser sign-in: a tiny HTTP responder on
// 127.0.0.1 that waits for the browser to load "/callback" with the attempt's state.
// Deliberately minimal: raw sockets served by one thread, a single receive per request
// into one 8192-byte buffer, the same completion page for every loopback connection.
// BSD sockets on Linux (callback_listener_posix.cc), Winsock on Windows
// (callback_listener_windows.cc); both follow the rules stated here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "config/limits.h"

namespace lumora::auth {

// A socket: a descriptor on Linux, a SOCKET on Windows, whose INVALID_SOCKET is -1 here too.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

// A bound listening socket. Move-only; the destructor closes it on every path that drops
// it, and wait_for_callback closes it before it returns.
class CallbackListener {
 public:
  CallbackListener(SocketHandle socket, std::uint16_t port) : socket_(socket), port_(port) {}
  CallbackListener(CallbackListener&& other) noexcept;
  CallbackListener& operator=(CallbackListener&& other) noexcept;
  CallbackListener(const CallbackListener&) = delete;
  CallbackListener& operator=(const CallbackListener&) = delete;
  ~CallbackListener();

  std::uint16_t port() const { return port_; }
  SocketHandle handle() const { return socket_; }
  bool is_open() const { return socket_ != kNoSocket; }
  void close();
  // Hands the socket over; the listener no longer closes it.
  SocketHandle release() { return std::exchange(socket_, kNoSocket); }

 private:
  SocketHandle socket_ = kNoSocket;
  std::uint16_t port_ = 0;
};

enum class ListenerError {
  Bind,          // socket, bind or listen failed
  LocalAddress,  // the port could not be read back
};

// Binds 127.0.0.1 port 0 (the system picks a free port), backlog 128.
std::expected<CallbackListener, ListenerError> bind_callback_listener();

// The browser came back signed in: exactly 64 lowercase hex digits.
struct CallbackCode {
  std::string code;
};
// The browser reported that the user has no session.
struct NotSignedIn {};
enum class CallbackFailure {
  TimedOut,       // no final callback before the deadline
  BrowserError,   // the callback carried status "error"
  SocketFailure,  // the listening socket itself failed
};
using CallbackOutcome = std::variant<CallbackCode, NotSignedIn, CallbackFailure>;

struct CallbackTimings {
  std::chrono::milliseconds deadline{30'000};        // from the start of the wait, monotonic
  std::chrono::milliseconds poll_interval{25};       // longest wait in poll between looks at the clock
  std::chrono::milliseconds receive_timeout{3'000};  // per accepted connection
};

// Serves the listener until a final outcome or the deadline; answers every loopback
// connection with the completion page. Blocks the calling thread: run it on the
// blocking pool. The listening socket is closed before this returns, whatever the
// outcome, so nothing answers on the port once the caller has it.
// Any local program can connect, and browsers open speculative connections they never
// use, so no single connection can end or stall a sign-in: connections are served side
// by side (at most `max_connections` open at once, the rest wait in the backlog), one
// that stays silent past its receive time-out is answered and dropped, and one whose
// receive fails (a reset) is dropped; the wait goes on in both cases.
CallbackOutcome wait_for_callback(CallbackListener listener, std::string expected_state, CallbackTimings timings = {},
                                  std::size_t max_connections = limits::kSignInListenerConnections);

// What a request's bytes decide: nothing (answered, ignored) or a final outcome.
// Exposed for tests; wait_for_callback applies it to each single receive.
std::optional<CallbackOutcome> decide_callback_request(std::string_view received, std::string_view expected_state);

// Header lines and page, exactly as written to every accepted loopback connection.
const std::string& completion_response();
// The page alone (the body of completion_response()).
std::string_view completion_page();

}  // namespace lumora::auth
