// Calls in flight hold no thread of their own: the window's threads stay few however many calls
// wait, and every call is answered.

#include <gtest/gtest.h>

#include "window_harness.h"

namespace tarnwick_gui {
namespace {

TEST(WindowThreads, ThousandsOfCallsInFlightRunOnAFewThreads) {
  WindowFolders folders;
  constexpr int kCalls = 2000;
  int most = 0;
  std::optional<pid_t> window;
  const WindowRun run = folders.run_page(
      test_page("threads.html"), screenshot_path("threads"), std::chrono::seconds(240),
      "&calls=" + std::to_string(kCalls), [&](const PageRun& page) {
        if (!window) window = page.window_pid();
        if (window) most = std::max(most, thread_count(*window));
      });
  ASSERT_TRUE(run.exited_normally()) << "status " << run.status;
  EXPECT_EQ(run.report, (json{{"answered", kCalls}, {"ok", kCalls}}));
  std::printf("the window ran at most %d threads with %d calls in flight\n", most, kCalls);
  // The window's own threads (the toolkit's, the web view's) and a few per kind of call.
  EXPECT_GT(most, 0);
  EXPECT_LT(most, 100);
}

}  // namespace
}  // namespace tarnwick_gui
