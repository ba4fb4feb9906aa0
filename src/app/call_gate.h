#pragma once
// Page calls held back until start-up has built every state object, so that an early call
// waits for its state instead of failing without it.

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "config/limits.h"

namespace lumora::app {

// UI thread only.
class CallGate {
 public:
  using Call = std::function<void()>;

  // Before open(): keeps `call`, unless limits::kMaxHeldCalls already wait; then runs
  // `refuse` at once instead, so a page that piles up calls before start-up is done is told
  // so rather than held without end. After open(): runs `call` at once.
  void pass(Call call, Call refuse) {
    if (open_) {
      call();
      return;
    }
    if (held_.size() >= limits::kMaxHeldCalls) {
      refuse();
      return;
    }
    held_.push_back(std::move(call));
  }

  // Runs the kept calls in the order they came; every later call passes straight through.
  void open() {
    open_ = true;
    std::vector<Call> held = std::exchange(held_, {});
    for (Call& call : held) call();
  }

 private:
  bool open_ = false;
  std::vector<Call> held_;
};

}  // namespace lumora::app
