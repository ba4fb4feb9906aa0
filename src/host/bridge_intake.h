#pragma once
// What the host checks on one page message before anything of it runs. Kept apart from the
// web-view code so the order of the checks can be tested without a display.

#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "host/bridge_protocol.h"

namespace lumora::host {

// How a call is refused before a command sees it: an AppError, or the bridge's own text.
using CallRefusal = std::variant<AppError, std::string>;

// Whether the page a window shows may send calls at all; nullopt when it may. Cheap and
// blind to the message, so the host can ask it before it even takes the message's text.
std::optional<std::string> refuse_sender(std::string_view window_label, std::string_view view_address);

// `window_label` names the window whose page sent `text`; `view_address` is the address
// that window's web view shows now. In order: the sender (refuse_sender), the size of the
// text (limits::kMaxBridgeCallBytes, else invalid_request), the call record, the navigation
// race, the permission for the operation. Only a sender that may call has its text read, and
// only up to the size limit, so neither another page nor an oversized text reaches the JSON
// reader. The call when it may go ahead; otherwise its refusal.
std::expected<BridgeCall, CallRefusal> admit_call(std::string_view window_label, std::string_view view_address,
                                                  std::string_view text);

// The page calls the host has taken and not answered yet, and the bytes of their text, so a
// page cannot make the host hold calls without end. Any thread.
class CallsInFlight {
 public:
  CallsInFlight(std::size_t max_calls, std::size_t max_bytes) : max_calls_(max_calls), max_bytes_(max_bytes) {}
  CallsInFlight(const CallsInFlight&) = delete;
  CallsInFlight& operator=(const CallsInFlight&) = delete;

  // One taken call's share, given back when the ticket ends.
  // REQUIRES: the CallsInFlight outlives its tickets.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), bytes_(other.bytes_) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (owner_) owner_->leave(bytes_);
    }

   private:
    friend class CallsInFlight;
    Ticket(CallsInFlight* owner, std::size_t bytes) : owner_(owner), bytes_(bytes) {}
    CallsInFlight* owner_;
    std::size_t bytes_;
  };

  // A ticket for one more call of `bytes`; nullopt when it would pass either bound.
  std::optional<Ticket> enter(std::size_t bytes);
  std::size_t calls() const;

 private:
  void leave(std::size_t bytes);

  const std::size_t max_calls_;
  const std::size_t max_bytes_;
  mutable std::mutex mutex_;
  std::size_t calls_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace lumora::host
