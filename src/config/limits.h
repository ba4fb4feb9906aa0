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

// Updates.

}  // namespace lumora::limits
