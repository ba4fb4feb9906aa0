#pragma once
// Every bound on what a page, a peer or a stored file can make Lumora hold, wait for or
// write, in one place. Each value sits far above real use: reaching one means a page or a
// peer misbehaves, and the call that passes it gets a clear error instead of an unbounded
// cost. Why each value is what it is stands beside it.

#include <chrono>
#include <cstddef>

namespace lumora::limits {

// The page bridge.

// One page call's text. The largest call a page makes is cache_put_json with an 8 MiB
// value, which JSON escaping can at most double (each quote, backslash or line break
// written as two characters): 16 MiB. Twice that leaves room; anything larger is refused
// before it is read, so no page keeps the UI thread in the JSON reader for long.
inline constexpr std::size_t kMaxBridgeCallBytes = 32 * 1024 * 1024;

// Uploads.

// Thread pools.

// Sign-in.

// Updates.

}  // namespace lumora::limits
