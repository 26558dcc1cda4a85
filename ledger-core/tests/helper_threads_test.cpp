#include "ledger_core/helper_threads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ledger_core/pages.h"
#include "ledger_core/share_out.h"

// The allocation this many allocations on from now, on this thread, fails (0: none does).
thread_local int fail_allocation_in = 0;

void* operator new(std::size_t size) {
  if (fail_allocation_in > 0 && --fail_allocation_in == 0) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The library's own buffers (std::stable_sort's, say) come from the nothrow form and go back
// through the plain delete: both forms come from the same heap here.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
// Not inlined: the compiler would see memory from `new` given to `free` and take it for a mistake.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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

// Runs `body` in a child made by fork and answers its exit status: 0 when it answered true, and
// -1 when it did not end within 20 s (it is killed then).
template <class Body>
int in_child(const Body& body) {
  const pid_t child = ::fork();
  if (child < 0) return -2;
  if (child == 0) {
    int status = 1;
    try {
      status = body() ? 0 : 1;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "the child threw: %s\n", e.what());
      status = 2;
    }
    ::_exit(status);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

bool shares_out_sixteen() {
  std::atomic<int> done{0};
  share_out(4, 16, [&](std::size_t) { ++done; });
  return done.load() == 16;
}

// Leaves `count` helpers idle: each takes one item and waits for the others, so that none takes
// two. Work handed out soon after goes to them, and no thread is made for it.
void leave_idle_helpers(std::size_t count) {
  std::atomic<std::size_t> started{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  share_out(count + 1, count + 1, [&](std::size_t) {
    ++started;
    while (started.load() < count + 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
  });
}

// A child made by fork has none of its parent's threads, whenever it is made: after the parent
// set its helpers up, while another thread sets them up for the first time, or while helpers run
// work of the thread that forks. It still gets its own work done, and ends.
TEST(HelperThreads, AForkedChildSharesOutWorkOfItsOwn) {
  ASSERT_TRUE(shares_out_sixteen());  // the parent has idle helpers now
  EXPECT_EQ(in_child(shares_out_sixteen), 0);

  // In a child of its own, as the slow fork handler stays registered in the process.
  EXPECT_EQ(in_child([] {
              static std::atomic<bool> forking{false};
              ::pthread_atfork(
                  [] {
                    forking = true;
                    ::usleep(200000);
                  },
                  nullptr, nullptr);
              std::thread first_use([] {
                while (!forking) std::this_thread::yield();
                shares_out_sixteen();
              });
              const int grandchild = in_child(shares_out_sixteen);
              first_use.join();
              return grandchild == 0;
            }),
            0);

  // Populated by helpers that are there already: a thread made (or ending) as the children below
  // are forked could hold a lock of the sanitizers' allocator, which has no fork handler, and the
  // child would wait on it for ever.
  constexpr std::size_t kSize = std::size_t{256} << 20;
  std::unique_ptr<char[]> block(new char[kSize]);
  leave_idle_helpers(4);
  PopulateBeside populating(block.get(), kSize);
  EXPECT_EQ(in_child([] { return shares_out_sixteen(); }), 0);
  EXPECT_EQ(in_child([&] {
              populating.wait();  // its helper is not in this process
              return true;
            }),
            0);
}

// When no thread can be had, not even the memory for one, the caller does all the work.
TEST(HelperThreads, WithoutMemoryForAThreadTheCallerDoesTheWork) {
  EXPECT_EQ(in_child([] {
              if (!shares_out_sixteen()) return false;
              // Until the helpers have ended, work would go to them.
              const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
              while (helpers_now() > 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
              constexpr std::size_t kSize = std::size_t{4} << 20;
              std::unique_ptr<char[]> block(new char[kSize]);
              fail_allocation_in = 1;
              const bool done = shares_out_sixteen();
              fail_allocation_in = 1;
              { PopulateBeside populating(block.get(), kSize); }
              return done && fail_allocation_in == 0;  // both failed to get a thread
            }),
            0);
}

}  // namespace
}  // namespace ledger_core
