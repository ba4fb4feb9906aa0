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

}  // namespace lumora::limits
