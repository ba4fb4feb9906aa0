/*
 * Decides whether one page message may go ahead and, separately, keeps count of calls that are
 * taken but unanswered. admit_call returns the first refusal it meets, so the parser sees a text
 * only after its sender and size have passed. For the count, enter hands out a ticket, and the end
 * of that ticket calls leave with the same number of bytes, under the same mutex.
 */
#include "host/bridge_intake.h"

#include "config/limits.h"
#include "host/page_origin.h"
#include "host/permissions.h"

namespace lumora::host {

std::optional<std::string> refuse_sender(std::string_view window_label, std::string_view view_address) {
  if (!grant_for(window_label, classify_page(view_address))) return "This page may not use the desktop bridge.";
  return std::nullopt;
}

std::expected<BridgeCall, CallRefusal> admit_call(std::string_view window_label, std::string_view view_address,
                                                  std::string_view text) {
  if (auto refusal = refuse_sender(window_label, view_address)) return std::unexpected(std::move(*refusal));
  if (text.size() > limits::kMaxBridgeCallBytes) return std::unexpected(AppError::of(ErrorCode::invalid_request));
  auto call = parse_bridge_call(text);
  if (!call) return std::unexpected(call.error());
  // A call sent just before a navigation must be judged as the page that sent it.
  if (page_changed_during_call(view_address, call->page)) return std::unexpected("The page changed during the call.");
  if (auto refusal = refuse_call(window_label, view_address, call->operation, call->command))
    return std::unexpected(std::move(*refusal));
  return call;
}

std::optional<CallsInFlight::Ticket> CallsInFlight::enter(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  // bytes_ never exceeds max_bytes_, so this subtraction cannot wrap, whereas bytes_ + bytes could
  // for a huge size. With a budget of 100 and 60 held, 40 more is taken and 41 is refused.
  if (calls_ >= max_calls_ || bytes > max_bytes_ - bytes_) return std::nullopt;
  ++calls_;
  bytes_ += bytes;
  return Ticket(this, bytes);
}

std::size_t CallsInFlight::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void CallsInFlight::leave(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  --calls_;
  bytes_ -= bytes;
}

}  // namespace lumora::host
