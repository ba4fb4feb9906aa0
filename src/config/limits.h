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

// Page calls taken and not yet answered. A handler command is answered before the next call
// is taken; what stays open is a task command (a sign-in, a file dialog, an upload of dropped
// files, an update check) or a call held while start-up finishes, a handful at a time.
inline constexpr std::size_t kMaxCallsInFlight = 1024;
// Their text together: eight of the largest calls at once. Without it the count alone would
// let a page park a thousand of the largest texts.
inline constexpr std::size_t kMaxCallBytesInFlight = 8 * kMaxBridgeCallBytes;

// Page calls held until start-up is done. Start-up takes a second or two, during which the
// boot page, or a service page that came early, makes a few calls.
inline constexpr std::size_t kMaxHeldCalls = 256;

// Event listeners of one page. The application has nine events and a page listens to each
// from a few places at most.
inline constexpr std::size_t kMaxEventListeners = 1024;
// The event name a listener keeps. The application's longest is 25 bytes; without a bound a
// page could park a call's full size in each of its listeners.
inline constexpr std::size_t kMaxEventNameBytes = 256;

// Uploads.

// Upload-queue namespaces one run holds in memory. A page keeps one per signed-in account;
// each costs a map entry (a name of up to 255 bytes and its list) until the process ends.
inline constexpr std::size_t kUploadQueueNamespaces = 1024;
// Queue items for one source file, over all namespaces. A person queues a file a few times
// at most (to different folders), but a page may queue a file it can read again and
// again, and every item is checked, stored and written with its namespace's queue.
inline constexpr std::size_t kUploadItemsPerFile = 64;

// Thread pools.

// Jobs waiting for a thread in one pool. A real session queues tens (page calls that run
// as tasks, one step per running upload); choosing thousands of files in one dialog queues
// one start each. A job is a small closure, so a full queue holds a few MiB.
inline constexpr std::size_t kPoolQueuedJobs = 16384;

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
