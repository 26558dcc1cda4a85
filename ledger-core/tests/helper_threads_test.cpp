#include "ledger_core/helper_threads.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ledger_core/share_out.h"

namespace ledger_core {
namespace {

// Work shared out many times, from several threads at once and from inside other shared-out
// work, runs every item exactly once, on threads kept from one piece of work to the next.
TEST(HelperThreads, ShareOutRunsEachItemOnceOnThreadsKeptBetweenPieces) {
  std::mutex mutex;
  std::set<std::thread::id> seen;
  auto piece = [&](std::size_t items) {
    std::vector<std::atomic<int>> runs(items);
    share_out(8, items, [&](std::size_t i) {
      ++runs[i];
      std::lock_guard lock(mutex);
      seen.insert(std::this_thread::get_id());
    });
    for (std::size_t i = 0; i < items; ++i) ASSERT_EQ(runs[i].load(), 1) << "item " << i;
  };
  for (int round = 0; round < 30; ++round) piece(64);
  std::vector<std::thread> callers;
  for (int c = 0; c < 3; ++c)
    callers.emplace_back([&] {
      for (int round = 0; round < 10; ++round) {
        std::vector<std::atomic<int>> outer(16);
        share_out(4, outer.size(), [&](std::size_t i) {
          piece(32);
          ++outer[i];
        });
        for (const auto& n : outer) ASSERT_EQ(n.load(), 1);
      }
    });
  for (std::thread& t : callers) t.join();
  // Threads started for each piece would have been a new one for every helper of every piece.
  EXPECT_LE(seen.size(), helper_thread_limit() + 4);
}

// Once every helper is busy, no more are started: what would have gone to one is left to the
// caller, and everything started is waited for.
TEST(HelperThreads, AtTheLimitWorkIsLeftToTheCaller) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened_cv;
    bool opened = false;
    std::atomic<std::size_t> through{0};
  } gate;
  auto hold = [](void* g) {
    auto& gate = *static_cast<Gate*>(g);
    std::unique_lock lock(gate.mutex);
    gate.opened_cv.wait(lock, [&] { return gate.opened; });
    ++gate.through;
  };
  std::size_t started = 0;
  {
    HelperGroup group;
    while (started <= helper_thread_limit() && group.start(hold, &gate)) ++started;
    EXPECT_EQ(started, helper_thread_limit());  // this test's process has no other busy helper
    std::atomic<int> done{0};
    share_out(4, 100, [&](std::size_t) { ++done; });
    EXPECT_EQ(done.load(), 100);
    {
      std::lock_guard lock(gate.mutex);
      gate.opened = true;
    }
    gate.opened_cv.notify_all();
  }
  EXPECT_EQ(gate.through.load(), started);
}

std::size_t helpers_now() {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "ledger-helper") ++n;
  }
  return n;
}

// Helpers that have had no work for a while end, and those started later serve as well.
TEST(HelperThreads, IdleHelpersEnd) {
  for (int round = 0; round < 2; ++round) {
    std::atomic<int> done{0};
    share_out(4, 64, [&](std::size_t) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      ++done;
    });
    EXPECT_EQ(done.load(), 64);
    EXPECT_GT(helpers_now(), 0u);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (helpers_now() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(helpers_now(), 0u) << "round " << round;
  }
}

// A child made by fork, which has none of its parent's threads, still gets its work done.
TEST(HelperThreads, AForkedChildSharesOutWorkOfItsOwn) {
  std::atomic<int> before{0};
  share_out(4, 16, [&](std::size_t) { ++before; });  // the parent has idle helpers now
  ASSERT_EQ(before.load(), 16);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atomic<int> done{0};
    share_out(4, 16, [&](std::size_t) { ++done; });
    ::_exit(done.load() == 16 ? 0 : 1);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      FAIL() << "the child never finished its work";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace ledger_core
