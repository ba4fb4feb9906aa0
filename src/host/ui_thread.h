#pragma once
// Getting work onto the UI thread (the thread that runs the GLib main loop). Every GTK
// and WebKit call happens there. Other threads post work, and may wait for an answer;
// the UI thread itself never waits for another thread, so asking from the UI thread runs
// the job inline instead of posting it.

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace lumora::host {

// REQUIRES: called once, on the thread that will run the main loop, before the others.
void bind_ui_thread();
bool on_ui_thread();

// Runs `job` on the UI thread at its next iteration (never inline). Thread-safe; jobs
// posted from one thread run in posting order.
void post_to_ui(std::function<void()> job);

// Runs `job` on the UI thread and returns when it has run: inline on the UI thread,
// otherwise posted while the caller waits. REQUIRES: the main loop keeps running until
// the job ran (the process ends right after the loop stops, so waiters are not left).
void run_on_ui_and_wait(const std::function<void()>& job);

// The value-returning form of run_on_ui_and_wait.
template <class F>
auto call_on_ui(F&& job) -> std::invoke_result_t<F&> {
  using Result = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<Result>) {
    run_on_ui_and_wait(std::function<void()>(std::forward<F>(job)));
  } else {
    std::optional<Result> result;
    run_on_ui_and_wait([&] { result.emplace(job()); });
    return std::move(*result);
  }
}

}  // namespace lumora::host
