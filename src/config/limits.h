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

// Upload-queue namespaces one run holds in memory. A page keeps one per signed-in account;
// each costs a map entry (a name of up to 255 bytes and its list) until the process ends.
inline constexpr std::size_t kUploadQueueNamespaces = 1024;
// Queue items for one source file, over all namespaces. A person queues a file a few times
// at most (to different folders), but a page may queue a file it can read again and
// again, and each chunk of each upload rewrites its namespace's whole queue: writes would
// grow with the square of the items.
inline constexpr std::size_t kUploadItemsPerFile = 64;

// Thread pools.

// Jobs waiting for a thread in one pool. A real session queues tens (page calls that run
// as tasks, one step per running upload); choosing thousands of files in one dialog queues
// one start each. A job is a small closure, so a full queue holds a few MiB.
inline constexpr std::size_t kPoolQueuedJobs = 16384;

// Sign-in.

// Updates.

}  // namespace lumora::limits
