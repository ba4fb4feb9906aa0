#include "host/ui_thread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace lumora::host {
namespace {

// The test thread plays the UI thread, running a plain GLib loop (no display needed).
TEST(UiThreadTest, WorkersWaitForAnswersAndTheUiThreadAnswersInline) {
  bind_ui_thread();
  EXPECT_TRUE(on_ui_thread());
  EXPECT_EQ(call_on_ui([] { return 7; }), 7);  // inline: nothing runs the loop here

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::vector<int> seen;  // touched only on the UI thread
  std::thread worker([&] {
    EXPECT_FALSE(on_ui_thread());
    for (int i = 0; i < 50; ++i) post_to_ui([&seen, i] { seen.push_back(i); });
    // Answered after the 50 posts: posts from one thread keep their order.
    const std::size_t count = call_on_ui([&] { return seen.size(); });
    EXPECT_EQ(count, 50u);
    // A job on the UI thread that itself asks the UI thread must not deadlock.
    const bool nested = call_on_ui([] { return call_on_ui([] { return on_ui_thread(); }); });
    EXPECT_TRUE(nested);
    post_to_ui([loop] { g_main_loop_quit(loop); });
  });
  g_main_loop_run(loop);
  worker.join();
  g_main_loop_unref(loop);
  ASSERT_EQ(seen.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i);
}

}  // namespace
}  // namespace lumora::host
