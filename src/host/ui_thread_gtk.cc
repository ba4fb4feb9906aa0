#include "host/ui_thread.h"

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace lumora::host {
namespace {

std::atomic<std::thread::id> ui_thread_id{};

// One FIFO for every posting thread: the order is ours, not the main context's, and the
// hand-over is visible to thread checkers that cannot see inside GLib.
std::mutex queue_mutex;
std::deque<std::function<void()>> queue;

gboolean run_next(gpointer) {
  std::function<void()> job;
  {
    std::lock_guard lock(queue_mutex);
    if (queue.empty()) return G_SOURCE_REMOVE;
    job = std::move(queue.front());
    queue.pop_front();
  }
  job();
  return G_SOURCE_REMOVE;
}

}  // namespace

void bind_ui_thread() { ui_thread_id.store(std::this_thread::get_id()); }

bool on_ui_thread() { return ui_thread_id.load() == std::this_thread::get_id(); }

void post_to_ui(std::function<void()> job) {
  {
    std::lock_guard lock(queue_mutex);
    queue.push_back(std::move(job));
  }
  // One wake-up per job; each runs the oldest job waiting.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_next, nullptr, nullptr);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

void run_on_ui_and_wait(const std::function<void()>& job) {
  if (on_ui_thread()) {
    job();
    return;
  }
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  post_to_ui([&] {
    job();
    std::lock_guard lock(mutex);
    done = true;
    done_signal.notify_one();
  });
  std::unique_lock lock(mutex);
  done_signal.wait(lock, [&] { return done; });
}

}  // namespace lumora::host
