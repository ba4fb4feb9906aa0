// The loopback listener over real sockets: what ends the wait, what is answered and
// ignored, the exact bytes every connection receives, and that the port closes after.
// The same cases run against BSD sockets on Linux and Winsock under Wine.
#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/callback_listener.h"
#include "auth/testing/loopback_client.h"

namespace lumora::auth {
namespace {

using namespace std::chrono_literals;
using testing::close_connection;
using testing::connect_to;
using testing::read_to_end;
using testing::send_bytes;

const std::string kState(64, 'a');
const std::string kOtherState = std::string(63, 'a') + "b";
const std::string kCode = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kOtherCode = std::string(64, 'e');

std::string callback_line(std::string_view query) {
  return "GET /callback?" + std::string(query) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Sends one request on its own connection and returns everything the listener wrote.
std::string send_request(std::uint16_t port, std::string_view request) {
  const SocketHandle connection = connect_to(port);
  EXPECT_NE(connection, kNoSocket);
  if (connection == kNoSocket) return {};
  send_bytes(connection, request);
  std::string reply = read_to_end(connection);
  close_connection(connection);
  return reply;
}

// Whether anything still accepts connections on the port.
bool listening(std::uint16_t port) {
  const SocketHandle connection = connect_to(port);
  if (connection == kNoSocket) return false;
  close_connection(connection);
  return true;
}

struct RunningWait {
  std::uint16_t port = 0;
  std::future<CallbackOutcome> outcome;
};

RunningWait start_wait(CallbackTimings timings = {5s, 25ms, 3s}) {
  auto listener = bind_callback_listener();
  EXPECT_TRUE(listener.has_value());
  RunningWait wait;
  wait.port = listener->port();
  wait.outcome = std::async(std::launch::async, [listener = std::move(*listener), timings]() mutable {
    return wait_for_callback(std::move(listener), kState, timings);
  });
  return wait;
}

std::string describe(const CallbackOutcome& outcome) {
  if (auto* code = std::get_if<CallbackCode>(&outcome)) return "code " + code->code;
  if (std::holds_alternative<NotSignedIn>(outcome)) return "not signed in";
  switch (std::get<CallbackFailure>(outcome)) {
    case CallbackFailure::TimedOut: return "timed out";
    case CallbackFailure::BrowserError: return "browser error";
    case CallbackFailure::SocketFailure: return "socket failure";
  }
  return "?";
}

// A peer that connects and resets the connection (SO_LINGER 0), so that the listener's
// receive on it fails.
void reset_connection(std::uint16_t port) {
  const SocketHandle connection = connect_to(port);
  ASSERT_NE(connection, kNoSocket);
  testing::reset(connection);
}

// A local program that wants to starve the sign-in: it holds `count` connections that
// never say anything, and opens a new one as soon as the listener lets one of them go.
// The first ones are open before the constructor returns, so they are ahead of any
// connection made after it.
class SilentFlood {
 public:
  SilentFlood(std::uint16_t port, std::size_t count) : port_(port) {
    for (std::size_t i = 0; i < count; ++i) held_.push_back(connect_to(port));
    renewing_ = std::thread([this] { renew(); });
  }
  ~SilentFlood() {
    stop_ = true;
    renewing_.join();
    for (SocketHandle connection : held_)
      if (connection != kNoSocket) close_connection(connection);
  }
  SilentFlood(const SilentFlood&) = delete;
  SilentFlood& operator=(const SilentFlood&) = delete;

 private:
  void renew() {
    while (!stop_) {
      for (SocketHandle& connection : held_) {
        if (connection != kNoSocket && !testing::byte_waiting(connection)) continue;
        if (connection != kNoSocket) close_connection(connection);
        connection = connect_to(port_);
      }
      std::this_thread::sleep_for(2ms);
    }
  }

  std::uint16_t port_;
  std::vector<SocketHandle> held_;
  std::atomic<bool> stop_{false};
  std::thread renewing_;
};

// One connection of a sequence: a request, a peer that resets, a peer that connects and
// says nothing until the sequence is over, or a flood of 64 such peers, renewed as they go.
struct Visit {
  enum class Kind { Request, Reset, Silent, Flood };
  Kind kind = Kind::Request;
  std::string bytes;
  Visit(std::string request) : bytes(std::move(request)) {}
  Visit(const char* request) : bytes(request) {}
  Visit(Kind peer) : kind(peer) {}
};
const Visit kReset(Visit::Kind::Reset);
const Visit kSilent(Visit::Kind::Silent);
const Visit kFlood(Visit::Kind::Flood);

struct Sequence {
  std::string name;
  std::vector<Visit> requests;  // each on its own connection, in order
  std::string ends_with;        // the outcome the last request brings
  CallbackTimings timings = {5s, 25ms, 3s};
};

void PrintTo(const Sequence& sequence, std::ostream* out) { *out << sequence.name; }

class ListenerSequences : public ::testing::TestWithParam<Sequence> {};

// Every request of the sequence gets the full page; only the last one may end the wait.
TEST_P(ListenerSequences, EndsOnTheExpectedRequest) {
  const Sequence& sequence = GetParam();
  RunningWait wait = start_wait(sequence.timings);
  std::vector<SocketHandle> silent;  // held open until the outcome, as a stalling peer would
  std::optional<SilentFlood> flood;
  for (std::size_t i = 0; i < sequence.requests.size(); ++i) {
    const Visit& visit = sequence.requests[i];
    if (visit.kind == Visit::Kind::Request) {
      EXPECT_EQ(send_request(wait.port, visit.bytes), completion_response()) << "request " << i;
    }
    if (visit.kind == Visit::Kind::Reset) reset_connection(wait.port);
    if (visit.kind == Visit::Kind::Silent) silent.push_back(connect_to(wait.port));
    if (visit.kind == Visit::Kind::Flood) flood.emplace(wait.port, limits::kSignInListenerConnections);
    if (i + 1 < sequence.requests.size()) {
      EXPECT_EQ(wait.outcome.wait_for(0ms), std::future_status::timeout) << "request " << i << " ended the wait";
    }
  }
  EXPECT_EQ(describe(wait.outcome.get()), sequence.ends_with);
  // Nothing listens once the wait has ended.
  EXPECT_FALSE(listening(wait.port));
  for (SocketHandle connection : silent) {
    EXPECT_NE(connection, kNoSocket);
    if (connection != kNoSocket) close_connection(connection);
  }
}

const std::string kRight = callback_line("state=" + kState + "&status=ready&code=" + kCode);

INSTANTIATE_TEST_SUITE_P(
    Table, ListenerSequences,
    ::testing::Values(
        Sequence{"favicon_then_callback", {"GET /favicon.ico HTTP/1.1\r\n\r\n", kRight}, "code " + kCode},
        Sequence{"wrong_state_then_right",
                 {callback_line("state=" + kOtherState + "&status=ready&code=" + kOtherCode), kRight},
                 "code " + kCode},
        Sequence{"shorter_state_then_right",
                 {callback_line("state=" + kState.substr(1) + "&status=ready&code=" + kOtherCode), kRight},
                 "code " + kCode},
        Sequence{"upper_case_in_code_is_ignored",
                 {callback_line("state=" + kState + "&status=ready&code=" + std::string(63, 'e') + "E"), kRight},
                 "code " + kCode},
        Sequence{"two_codes_first_wins",
                 {callback_line("state=" + kState + "&status=ready&code=" + kCode + "&code=" + kOtherCode)},
                 "code " + kCode},
        Sequence{"two_states_first_must_match",
                 {callback_line("state=" + kOtherState + "&state=" + kState + "&status=ready&code=" + kOtherCode),
                  callback_line("state=" + kState + "&state=" + kOtherState + "&status=ready&code=" + kCode)},
                 "code " + kCode},
        Sequence{"status_error", {callback_line("state=" + kState + "&status=error")}, "browser error"},
        Sequence{"not_logged_in", {callback_line("status=not_logged_in&state=" + kState)}, "not signed in"},
        Sequence{"post_and_lowercase_get_ignored",
                 {"POST /callback?state=" + kState + "&status=ready&code=" + kOtherCode + " HTTP/1.1\r\n\r\n",
                  "get /callback?state=" + kState + "&status=ready&code=" + kOtherCode + " HTTP/1.1\r\n\r\n", kRight},
                 "code " + kCode},
        Sequence{"status_missing_or_unknown_ignored",
                 {callback_line("state=" + kState + "&code=" + kOtherCode),
                  callback_line("state=" + kState + "&status=READY&code=" + kOtherCode), kRight},
                 "code " + kCode},
        Sequence{"not_utf8_ignored",
                 {"GET /callback?state=" + kState + "&status=error&x=\xff HTTP/1.1\r\n\r\n", kRight},
                 "code " + kCode},
        Sequence{"other_path_ignored",
                 {"GET /callback/?state=" + kState + "&status=error HTTP/1.1\r\n\r\n",
                  "GET /%63allback?state=" + kState + "&status=error HTTP/1.1\r\n\r\n",
                  "GET /x/../callback?state=" + kState + "&status=not_logged_in HTTP/1.1\r\n\r\n"},
                 "not signed in"},
        Sequence{"token_count_and_separators",
                 {"GET /callback?state=" + kState + "&status=error HTTP/1.1 extra\r\n\r\n",
                  "GET /callback?state=" + kState + "&status=error\r\n\r\n",
                  "GET \t/callback?state=" + kState + "&status=error   HTTP/1.1\r\n\r\n"},
                 "browser error"},
        Sequence{"percent_encoded_values_decoded",
                 {callback_line("state=" + kState + "&status=not%5Flogged%5Fin")},
                 "not signed in"},
        // Any local program can connect: one that resets its connection, or ten that stay
        // silent (each would hold a one-at-a-time loop for its receive time-out, longer
        // than this wait's deadline together), must not end the sign-in or outlast it.
        Sequence{"reset_then_callback", {kReset, kRight}, "code " + kCode},
        Sequence{"ten_silent_then_callback",
                 {kSilent, kSilent, kSilent, kSilent, kSilent, kSilent, kSilent, kSilent, kSilent, kSilent, kRight},
                 "code " + kCode},
        Sequence{"reset_then_ten_silent_then_callback",
                 {kReset, kSilent, kSilent, kSilent, kSilent, kSilent, kSilent, kSilent, kSilent, kSilent, kSilent,
                  kRight},
                 "code " + kCode},
        // Every place taken by silent connections, each renewed as soon as it goes: their
        // receive time-out outlasts the wait, so only a place made for the callback lets
        // it in before the deadline.
        Sequence{"every_place_held_by_silent_renewed_then_callback",
                 {kFlood, kRight},
                 "code " + kCode,
                 {4s, 25ms, 30s}}),
    [](const auto& info) { return info.param.name; });

// The single receive decides: a request line cut short is decided on what arrived, and
// the rest that follows later is never read.
TEST(Listener, RequestLineCutShortByTheSingleReceiveIsIgnored) {
  RunningWait wait = start_wait();
  const SocketHandle connection = connect_to(wait.port);
  ASSERT_NE(connection, kNoSocket);
  send_bytes(connection, "GET /callback?state=" + kState + "&status=ready&code=" + kOtherCode);
  // The listener answers only after its receive, so the page proves the head was decided
  // alone; the tail after it reaches a closed connection.
  const std::string reply = read_to_end(connection);
  send_bytes(connection, " HTTP/1.1\r\n\r\n");
  close_connection(connection);
  EXPECT_EQ(reply, completion_response());
  EXPECT_EQ(wait.outcome.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(send_request(wait.port, kRight), completion_response());
  EXPECT_EQ(describe(wait.outcome.get()), "code " + kCode);
}

// A connection that never says anything (a browser's speculative connection, any local
// program) is answered after its receive time-out and dropped; the real callback behind
// it still ends the wait.
TEST(Listener, SilentConnectionDoesNotEndTheWait) {
  RunningWait wait = start_wait({5s, 25ms, 200ms});
  const SocketHandle silent = connect_to(wait.port);
  ASSERT_NE(silent, kNoSocket);
  std::future<std::string> silent_reply = std::async(std::launch::async, [silent] { return read_to_end(silent); });
  std::future<std::string> callback_reply =
      std::async(std::launch::async, [port = wait.port] { return send_request(port, kRight); });
  EXPECT_EQ(silent_reply.get(), completion_response());
  close_connection(silent);
  EXPECT_EQ(callback_reply.get(), completion_response());
  EXPECT_EQ(describe(wait.outcome.get()), "code " + kCode);
}

// The caller goes on to the code exchange as soon as it has the outcome, so the port must
// be closed by then, not when the listener it handed over is destroyed later.
TEST(Listener, PortIsClosedWhenTheOutcomeIsHandedBack) {
  auto listener = bind_callback_listener();
  ASSERT_TRUE(listener.has_value());
  const std::uint16_t port = listener->port();
  std::future<std::string> browser = std::async(std::launch::async, [port] { return send_request(port, kRight); });
  // Looked at within the full expression of the call: what the caller sees the moment the
  // outcome arrives, before anything it passed in has been destroyed.
  const auto listening_on_return = [port](const CallbackOutcome& outcome) {
    return std::pair(describe(outcome), listening(port));
  };
  const auto [outcome, still_listening] =
      listening_on_return(wait_for_callback(std::move(*listener), kState, {5s, 25ms, 3s}));
  EXPECT_EQ(outcome, "code " + kCode);
  EXPECT_FALSE(still_listening) << "the port still accepted a connection when the outcome arrived";
  EXPECT_EQ(browser.get(), completion_response());
}

// Open connections are bounded: with both places taken by silent peers, a request is
// accepted only once the oldest of them has been answered and dropped to make way, so that
// page is already waiting when the request's own reply comes back. Below the bound nothing
// waits (the table).
TEST(Listener, ConnectionsPastTheBoundWaitInTheBacklog) {
  auto listener = bind_callback_listener();
  ASSERT_TRUE(listener.has_value());
  const std::uint16_t port = listener->port();
  std::future<CallbackOutcome> outcome =
      std::async(std::launch::async, [listener = std::move(*listener)]() mutable {
        return wait_for_callback(std::move(listener), kState, {10s, 25ms, 300ms}, 2);
      });
  const SocketHandle first = connect_to(port), second = connect_to(port);
  ASSERT_NE(first, kNoSocket);
  ASSERT_NE(second, kNoSocket);
  EXPECT_EQ(send_request(port, "GET /favicon.ico HTTP/1.1\r\n\r\n"), completion_response());
  EXPECT_TRUE(testing::byte_waiting(first)) << "a third connection was served while two were open";
  EXPECT_EQ(send_request(port, kRight), completion_response());
  EXPECT_EQ(describe(outcome.get()), "code " + kCode);
  EXPECT_EQ(read_to_end(second), completion_response());
  close_connection(first);
  close_connection(second);
}

// A peer that connects and shuts down at once sends zero bytes: answered, ignored.
TEST(Listener, EmptyConnectionIsIgnored) {
  RunningWait wait = start_wait();
  const SocketHandle connection = connect_to(wait.port);
  ASSERT_NE(connection, kNoSocket);
  testing::shut_down_sending(connection);
  EXPECT_EQ(read_to_end(connection), completion_response());
  close_connection(connection);
  EXPECT_EQ(send_request(wait.port, callback_line("state=" + kState + "&status=not_logged_in")), completion_response());
  EXPECT_EQ(describe(wait.outcome.get()), "not signed in");
}

TEST(Listener, NoRequestAtAllTimesOutAndCloses) {
  RunningWait wait = start_wait({300ms, 25ms, 3s});
  EXPECT_EQ(describe(wait.outcome.get()), "timed out");
  EXPECT_FALSE(listening(wait.port));
}

TEST(Listener, BindsLoopbackWithDistinctPorts) {
  auto first = bind_callback_listener();
  auto second = bind_callback_listener();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->port(), 0);
  EXPECT_NE(first->port(), second->port());
  EXPECT_EQ(testing::bound_ipv4_address(first->handle()), std::optional<std::uint32_t>(0x7f000001));
}

// The header block exactly, and a Content-Length that counts the page actually sent.
TEST(CompletionResponse, HeaderLinesAndLengthMatchThePageSent) {
  RunningWait wait = start_wait();
  const std::string reply = send_request(wait.port, callback_line("state=" + kState + "&status=not_logged_in"));
  wait.outcome.get();
  const std::size_t end = reply.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  const std::string head = reply.substr(0, end + 2);
  const std::string body = reply.substr(end + 4);
  EXPECT_EQ(head,
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Cache-Control: no-store\r\n"
            "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'\r\n"
            "Content-Length: " + std::to_string(body.size()) + "\r\n"
            "Connection: close\r\n");
  EXPECT_EQ(body, completion_page());
  for (std::string_view part :
       {"<!doctype html>", "lang=\"en\"", "charset=\"utf-8\"", "width=device-width,initial-scale=1",
        "<title>Authentication complete</title>", "<h1>Authentication complete</h1>",
        "Lumora is ready. You can safely close this tab.", "id=\"close-tab\"", "type=\"button\"", ">Close tab<",
        "viewBox=\"0 0 24 24\"", "aria-hidden=\"true\"", "d=\"m5 12 4 4L19 6\"", "window.close()", "#0f1012",
        "min(420px,calc(100vw - 32px))", "0 24px 80px rgba(0,0,0,.42)", "600 13px system-ui,sans-serif",
        "2px solid #a5b4fc", "scale(.97)"})
    EXPECT_NE(body.find(part), std::string::npos) << part;
  EXPECT_EQ(body.find("src="), std::string::npos) << "the page must not load anything";
}

}  // namespace
}  // namespace lumora::auth
