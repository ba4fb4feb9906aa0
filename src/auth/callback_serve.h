#pragma once
// The listener's wait, one loop for both systems: every accepted loopback connection is
// read once and answered once, from one thread and one buffer, so that no connection waits
// behind another. `Sockets` supplies the system's socket calls (callback_listener_posix.cc,
// callback_listener_windows.cc):
//
//   using Socket; using PollEntry;             a socket; poll's entry {fd, events, revents}
//   static constexpr short kReadable;          the events asked of every entry
//   bool make_non_blocking(Socket)
//   PollStatus poll(std::vector<PollEntry>&, int timeout_ms)
//   std::expected<std::size_t, ReceiveError> receive(Socket, std::span<char>)
//   AcceptStatus accept(Socket listening, Socket& taken)  a non-blocking loopback connection
//   void answer_and_close(Socket)              the completion page, then closed
//
// Included only by those two files.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "auth/callback_listener.h"

namespace lumora::auth::serving {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kRequestBytes = 8192;
// How long an accepted connection may say nothing before it makes way for a new one when
// every place is taken: long enough for a browser that was slow to be scheduled between
// its connect and its request, short next to any sign-in's deadline.
inline constexpr std::chrono::milliseconds kSilentBeforeMakingWay{100};

enum class PollStatus { Ready, Interrupted, Failed };
enum class ReceiveError { WouldBlock, Lost };
enum class AcceptStatus {
  Taken,     // `taken` holds a new loopback connection
  NoneLeft,  // the backlog is empty
  Lost,      // one connection went (the peer's error, or not from loopback); try the next
  Failed,    // the listening socket itself failed
};

inline int milliseconds_until(Clock::time_point when, Clock::time_point now) {
  if (when <= now) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(when - now).count());
}

// The wait itself; the caller closes the listening socket.
template <typename Sockets>
CallbackOutcome serve(Sockets& sockets, typename Sockets::Socket listening, std::string_view expected_state,
                      const CallbackTimings& timings, std::size_t max_connections) {
  using Socket = typename Sockets::Socket;
  // An accepted loopback connection that has not sent its request yet.
  struct Peer {
    Socket socket;
    Clock::time_point answer_by;     // then it is answered and dropped as silent
    Clock::time_point makes_way_at;  // from then on it may make way for a new connection
  };

  if (!sockets.make_non_blocking(listening)) return CallbackFailure::SocketFailure;
  const auto deadline = Clock::now() + timings.deadline;
  // One receive per connection, decided at once, so one buffer serves them all.
  std::array<char, kRequestBytes> buffer;
  std::vector<Peer> peers;
  std::vector<typename Sockets::PollEntry> polled;
  const auto finish = [&](CallbackOutcome outcome) {
    for (const Peer& peer : peers) sockets.answer_and_close(peer.socket);
    peers.clear();
    return outcome;
  };

  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) return finish(CallbackFailure::TimedOut);
    // Browsers open connections they never use, and any local program can connect and say
    // nothing: such a peer gets the page after its receive time-out and is dropped.
    std::erase_if(peers, [&](const Peer& peer) {
      if (peer.answer_by > now) return false;
      sockets.answer_and_close(peer.socket);
      return true;
    });

    polled.clear();
    auto wake = std::min(deadline, now + timings.poll_interval);
    for (const Peer& peer : peers) {
      polled.push_back({peer.socket, Sockets::kReadable, 0});
      wake = std::min(wake, peer.answer_by);
    }
    // Open connections are bounded, yet a new one always gets in: at the bound, the oldest
    // connection, once it has been silent a moment, makes way for it (answered and dropped
    // as silent). Otherwise any local program could hold every place with silent
    // connections, renew each as it times out, and keep the browser's callback waiting in
    // the backlog past the deadline. Until the oldest may make way, the backlog waits.
    const bool full = peers.size() >= max_connections;
    if (full) wake = std::min(wake, peers.front().makes_way_at);
    const bool accepting = !full || peers.front().makes_way_at <= now;
    if (accepting) polled.push_back({listening, Sockets::kReadable, 0});
    const PollStatus polled_status = sockets.poll(polled, milliseconds_until(wake, now));
    if (polled_status == PollStatus::Interrupted) continue;
    if (polled_status == PollStatus::Failed) return finish(CallbackFailure::SocketFailure);

    // Requests in the order their connections came; the first final one ends the wait.
    std::optional<CallbackOutcome> outcome;
    std::vector<Peer> waiting;
    for (std::size_t i = 0; i < peers.size(); ++i) {
      if (outcome || polled[i].revents == 0) {
        waiting.push_back(peers[i]);
        continue;
      }
      buffer.fill(0);
      const auto got = sockets.receive(peers[i].socket, buffer);
      if (!got && got.error() == ReceiveError::WouldBlock) {
        waiting.push_back(peers[i]);
        continue;
      }
      // A failed receive (a reset, say) loses that connection only: any local program can
      // make one, so it must not end the sign-in. A peer that shut down sent zero bytes.
      if (got) outcome = decide_callback_request(std::string_view(buffer.data(), *got), expected_state);
      sockets.answer_and_close(peers[i].socket);
    }
    peers.swap(waiting);
    if (outcome) return finish(*outcome);

    if (!accepting || polled.back().revents == 0) continue;
    // Every connection still here was polled above and had sent nothing; those accepted now
    // get their moment before they may make way (`now` stays the time of this poll).
    const auto may_make_way = [&] { return !peers.empty() && peers.front().makes_way_at <= now; };
    while (peers.size() < max_connections || may_make_way()) {
      Socket taken{};
      const AcceptStatus accepted = sockets.accept(listening, taken);
      if (accepted == AcceptStatus::NoneLeft) break;
      if (accepted == AcceptStatus::Lost) continue;
      if (accepted == AcceptStatus::Failed) return finish(CallbackFailure::SocketFailure);
      if (peers.size() >= max_connections) {
        sockets.answer_and_close(peers.front().socket);
        peers.erase(peers.begin());
      }
      const auto accepted_at = Clock::now();
      peers.push_back({taken, accepted_at + timings.receive_timeout, accepted_at + kSilentBeforeMakingWay});
    }
  }
}

}  // namespace lumora::auth::serving
