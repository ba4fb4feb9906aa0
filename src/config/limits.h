#pragma once
// Every bound on what a page, a peer or a stored file can make Lumora hold, wait for or
// write, in one place. Each value sits far above real use: reaching one means a page or a
// peer misbehaves, and the call that passes it gets a clear error instead of an unbounded
// cost. Why each value is what it is stands beside it.

#include <chrono>
#include <cstddef>

namespace lumora::limits {

// The page bridge.

// Uploads.

// Thread pools.

// Sign-in.

// Loopback connections the sign-in listener serves at once; more wait in the backlog. A
// browser opens a handful, so 64 is far above real use while its sockets stay few.
inline constexpr std::size_t kSignInListenerConnections = 64;

// Updates.

// The whole manifest fetch, connection included: a manifest is a few kilobytes, so this
// is ample on a poor link, and the same bound the sign-in client gives its small requests.
// Without it a service that accepts and never answers keeps the state "checking", and
// every later check busy, for the client's 1800-second request time-out.
inline constexpr std::chrono::seconds kUpdateManifestTimeout{15};
// A package download slower than this for the period below is given up as stalled. A
// package of the 512 MiB cap would take six days at 1 KiB/s: no download that slow is
// ever going to finish, while any real link, however poor, stays far above it.
inline constexpr long kUpdatePackageLowSpeedBytesPerSecond = 1024;
// Long enough for a link to ride out a brief outage, short enough that a stalled download
// is over within a minute and the next check can start again.
inline constexpr std::chrono::seconds kUpdatePackageLowSpeedPeriod{30};

}  // namespace lumora::limits
