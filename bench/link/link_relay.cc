/*
 * Relays TCP connections from loopback to one target, passing bytes on no sooner than the one-way
 * delay after they were read. A single thread does it all: each step builds a poll set from the
 * queues, accepts, reads, sends what is due, then hands on ends of stream and drops finished
 * connections. Reading pauses while a direction's total over all connections is at the hold limit,
 * so code that queues, sends or discards bytes must keep those totals exact.
 */
#include "bench/link/link_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <list>
#include <vector>

namespace lumora::bench {
namespace {

using Clock = std::chrono::steady_clock;

// The bytes of one read. The delay is the same for all, so the front of a queue is the earliest
// due.
struct Held {
  Clock::time_point due;
  std::vector<char> bytes;
  std::size_t sent = 0;
};

// One direction of one connection: bytes read from `from`, held, then written to `to`.
struct Direction {
  int from = -1, to = -1;
  std::deque<Held> held;
  bool ended = false;     // `from` has no more bytes
  bool shut = false;      // `to` was told so
};

// Both directions use the same two sockets with the roles swapped, so closing those of `up` closes
// the whole connection.
struct Connection {
  Direction up, down;  // client to service, service to client
  bool broken = false;
};

void non_blocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Connects while the socket still blocks, so the result is final on return; accept_one makes it
// non-blocking afterwards.
int connect_to(const std::string& address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &target.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class Relay {
 public:
  explicit Relay(const RelaySettings& settings) : settings_(settings) {}

  int run() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(settings_.listen_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0) {
      std::perror("relay: listen");
      return 1;
    }
    non_blocking(listener_);
    for (;;) step();
  }

 private:
  void step() {
    const auto now = Clock::now();
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    std::vector<std::pair<Direction*, bool>> owners{{nullptr, false}};  // (direction, reading?)
    auto timeout = std::chrono::milliseconds(1000);
    for (auto& connection : connections_) {
      for (Direction* d : {&connection.up, &connection.down}) {
        // The limit is checked before the read, so a read can pass it: with a limit of 762,144
        // (100 Mbit/s, 20 ms each way) and 762,143 held, up to 65,536 more still come in.
        if (!d->ended && held_bytes(d) < settings_.hold_limit) {
          fds.push_back({d->from, POLLIN, 0});
          owners.emplace_back(d, true);
        }
        if (!d->held.empty()) {
          // Writability is asked for only once the front is due; a socket with room would
          // otherwise wake poll at once, over and over.
          if (d->held.front().due <= now) {
            fds.push_back({d->to, POLLOUT, 0});
            owners.emplace_back(d, false);
          } else {
            // Rounded up, since 0.4 ms cut to 0 would make poll spin until the time came.
            auto wait = std::chrono::ceil<std::chrono::milliseconds>(d->held.front().due - now);
            if (wait < timeout) timeout = wait;
          }
        }
      }
    }
    ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
    if (fds[0].revents & POLLIN) accept_one();
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      auto [d, reading] = owners[i];
      if (reading) read_into(*d);
      else write_from(*d);
    }
    // The end is passed on only after the queue has drained, and for this direction alone, so a
    // reply can still flow.
    for (auto& connection : connections_)
      for (Direction* d : {&connection.up, &connection.down})
        if (d->ended && d->held.empty() && !d->shut) {
          ::shutdown(d->to, SHUT_WR);
          d->shut = true;
        }
    // Removal waits until here because `owners` points into the list and later entries of `fds`
    // may use the same sockets.
    connections_.remove_if([this](Connection& c) {
      bool done = c.broken || (c.up.shut && c.down.shut);
      if (done) {
        for (Direction* d : {&c.up, &c.down}) {
          // Unsent bytes leave the total too, or it would stay raised and hold back reading on the
          // other connections.
          for (auto& h : d->held) (d == &c.up ? held_up_ : held_down_) -= h.bytes.size() - h.sent;
        }
        ::close(c.up.from);
        ::close(c.up.to);
      }
      return done;
    });
  }

  std::size_t held_bytes(const Direction* d) const { return is_up(d) ? held_up_ : held_down_; }
  bool is_up(const Direction* d) const {
    for (const auto& c : connections_)
      if (&c.up == d) return true;
    return false;
  }

  void accept_one() {
    int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    int service = connect_to(settings_.target_address, settings_.target_port);
    if (service < 0) {
      ::close(client);
      return;
    }
    non_blocking(client);
    non_blocking(service);
    Connection& c = connections_.emplace_back();
    c.up.from = c.down.to = client;
    c.up.to = c.down.from = service;
  }

  Connection& owner_of(Direction& d) {
    for (auto& c : connections_)
      if (&c.up == &d || &c.down == &d) return c;
    return connections_.front();
  }

  void read_into(Direction& d) {
    std::vector<char> bytes(64 * 1024);
    ssize_t n = ::read(d.from, bytes.data(), bytes.size());
    if (n == 0) {
      d.ended = true;
      return;
    }
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) owner_of(d).broken = true;
      return;
    }
    bytes.resize(static_cast<std::size_t>(n));
    (is_up(&d) ? held_up_ : held_down_) += bytes.size();
    d.held.push_back({Clock::now() + settings_.one_way, std::move(bytes), 0});
  }

  void write_from(Direction& d) {
    while (!d.held.empty() && d.held.front().due <= Clock::now()) {
      Held& h = d.held.front();
      ssize_t n = ::send(d.to, h.bytes.data() + h.sent, h.bytes.size() - h.sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) owner_of(d).broken = true;
        return;
      }
      // A send may take part of a chunk: 40,000 of 65,536 lowers the total by 40,000 and leaves
      // 25,536 for a later poll.
      h.sent += static_cast<std::size_t>(n);
      (is_up(&d) ? held_up_ : held_down_) -= static_cast<std::size_t>(n);
      if (h.sent < h.bytes.size()) return;
      d.held.pop_front();
    }
  }

  const RelaySettings settings_;
  int listener_ = -1;
  std::list<Connection> connections_;  // stable addresses: directions are found by pointer
  std::size_t held_up_ = 0, held_down_ = 0;
};

}  // namespace

int run_relay(const RelaySettings& settings) {
  ::signal(SIGPIPE, SIG_IGN);
  return Relay(settings).run();
}

}  // namespace lumora::bench
