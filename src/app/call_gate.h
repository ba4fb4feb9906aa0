#pragma once
// Page calls held back until start-up has built every state object, so that an early call
// waits for its state instead of failing without it.

#include <functional>
#include <utility>
#include <vector>

namespace lumora::app {

// UI thread only.
class CallGate {
 public:
  using Call = std::function<void()>;

  // Before open(): keeps `call`. After: runs it at once.
  void pass(Call call) {
    if (open_) {
      call();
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
