#pragma once
// Application events: which page listens to what, and delivery in emit order. No GTK
// here; the web-view backend supplies how to reach the UI thread and how to hand one
// message to one web view.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/limits.h"
#include "host/services.h"

namespace lumora::host {

class EventHub final : public EventEmitter {
 public:
  // Runs a job on the UI thread later; must keep the order of its calls.
  using Post = std::function<void(std::function<void()>)>;
  // Hands one delivery to one web view, on the UI thread. `message` is JSON text:
  // {"event": name, "payload": value, "listeners": [ids...]}.
  using Deliver = std::function<void(int view, const std::string& message)>;

  // A page keeps at most `max_listeners` registrations at a time.
  EventHub(Post post, Deliver deliver, std::size_t max_listeners = limits::kMaxEventListeners)
      : post_(std::move(post)), deliver_(std::move(deliver)), max_listeners_(max_listeners) {}

  // Any thread. Queues the event; listeners registered when it is delivered receive it.
  bool emit(std::string_view event, const Json& payload) override;

  // UI thread only, from here on.
  // The new listener's id; nullopt when the view's page already has max_listeners, or the
  // name is longer than limits::kMaxEventNameBytes.
  std::optional<std::uint64_t> listen(int view, std::string event);
  void unlisten(int view, std::uint64_t listener);
  // The view's page went away (navigation, reload, close): its listeners with it.
  void forget_page(int view);
  // Stops delivering; later emits fail.
  void shut_down();

 private:
  struct Pending {
    std::string event;
    std::string payload;  // JSON text, serialised on the emitting thread
  };
  void drain();

  Post post_;
  Deliver deliver_;
  const std::size_t max_listeners_;

  std::mutex queue_mutex_;
  std::deque<Pending> queue_;
  bool drain_posted_ = false;
  bool stopped_ = false;

  struct Listener {
    int view;
    std::string event;
  };
  std::map<std::uint64_t, Listener> listeners_;  // ordered: delivery follows registration
  std::map<int, std::size_t> listeners_per_view_;
  std::uint64_t next_listener_ = 1;
};

}  // namespace lumora::host
