/*
 * Carries events from the thread that emits them to the web views listening for them. emit turns
 * the payload into text and queues it under queue_mutex_; drain later takes the whole queue,
 * matches each event against the listeners and hands one message to each view concerned. The
 * listener tables have no lock of their own, so they rely on staying on the UI thread.
 */
#include "host/event_hub.h"

#include <vector>

namespace lumora::host {

bool EventHub::emit(std::string_view event, const Json& payload) {
  Pending pending{std::string(event), to_json_text(payload)};
  bool post_drain = false;
  {
    std::lock_guard lock(queue_mutex_);
    if (stopped_) return false;
    queue_.push_back(std::move(pending));
    // Three emits before the drain runs queue three events but post one job.
    if (!drain_posted_) drain_posted_ = post_drain = true;
  }
  if (post_drain) post_([this] { drain(); });
  return true;
}

void EventHub::drain() {
  std::deque<Pending> batch;
  {
    std::lock_guard lock(queue_mutex_);
    batch.swap(queue_);
    // Cleared under the same lock as the swap, so an emit that misses this batch posts a new drain
    // and its event is not stranded.
    drain_posted_ = false;
  }
  for (const auto& pending : batch) {
    // One delivery per view, naming every listener of that view in registration order.
    std::map<int, std::vector<std::uint64_t>> by_view;
    for (const auto& [id, listener] : listeners_)
      if (listener.event == pending.event) by_view[listener.view].push_back(id);
    for (const auto& [view, ids] : by_view) {
      std::string message = "{\"event\":" + to_json_text(Json(pending.event)) + ",\"payload\":" + pending.payload +
                            ",\"listeners\":" + to_json_text(Json(ids)) + "}";
      deliver_(view, message);
    }
  }
}

std::optional<std::uint64_t> EventHub::listen(int view, std::string event) {
  // Every listener is visited for every event, so a page that registers without end would
  // slow each delivery as well as hold the memory.
  if (event.size() > limits::kMaxEventNameBytes) return std::nullopt;
  std::size_t& count = listeners_per_view_[view];
  if (count >= max_listeners_) return std::nullopt;
  ++count;
  const std::uint64_t id = next_listener_++;
  listeners_.emplace(id, Listener{view, std::move(event)});
  return id;
}

void EventHub::unlisten(int view, std::uint64_t listener) {
  auto it = listeners_.find(listener);
  // The count falls only with a real erase; an unknown or repeated id leaves it alone.
  if (it != listeners_.end() && it->second.view == view) {
    listeners_.erase(it);
    --listeners_per_view_[view];
  }
}

void EventHub::forget_page(int view) {
  std::erase_if(listeners_, [view](const auto& entry) { return entry.second.view == view; });
  listeners_per_view_.erase(view);
}

void EventHub::shut_down() {
  std::lock_guard lock(queue_mutex_);
  stopped_ = true;
  queue_.clear();
}

}  // namespace lumora::host
