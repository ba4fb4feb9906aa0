#include "host/ui_thread.h"

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace lumora::host {
namespace {

std::atomic<std::thread::id> ui_thread_id{};

gboolean run_job(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_job(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void bind_ui_thread() { ui_thread_id.store(std::this_thread::get_id()); }

bool on_ui_thread() { return ui_thread_id.load() == std::this_thread::get_id(); }

void post_to_ui(std::function<void()> job) {
  // An idle source at default priority: sources of equal priority are dispatched in the
  // order they were attached, which keeps each thread's posts in order.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_job, new std::function<void()>(std::move(job)), delete_job);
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
