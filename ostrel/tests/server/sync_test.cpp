/*
 * Drives the one-shot channel, queue, broadcast, stop flag, work pool, wait table and timers
 * through their public calls, with real threads and clocks. Most tests start an action on another
 * thread, block or poll for its effect, then check what the waiter saw. Limits such as 5 s only
 * bound a failing run, since the awaited events come much sooner. What other threads write is read
 * through atomics, under a mutex or after a join, so a new callback needs one of these too.
 */
#include "ostrel/server/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ostrel::server::sync {
namespace {

using namespace std::chrono_literals;

TEST(OneShot, EndsItsWaitWithValueTimeoutDropOrCancel) {
  {
    auto [tx, rx] = one_shot<int>();
    std::thread t([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(tx.send(7));
    });
    auto got = rx.wait_for(5s);
    t.join();
    EXPECT_EQ(got.status, WaitStatus::Value);
    EXPECT_EQ(got.value, 7);
  }
  {
    auto [tx, rx] = one_shot<int>();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.wait_for(50ms).status, WaitStatus::Timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  }
  {
    // The sender dropped unsent (a cleared table) wakes the waiter at once.
    auto [tx, rx] = one_shot<int>();
    std::thread t([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(20ms);
      // Moving the sender into a local destroys it when the lambda returns, without waiting for
      // the closure itself to be destroyed.
      auto gone = std::move(tx);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.wait_for(5s).status, WaitStatus::Dropped);
    // 2 s is far below the 5 s limit, so a wait that merely ran out would fail here as well.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    t.join();
  }
  {
    auto [tx, rx] = one_shot<int>();
    // Taken before the wait, because wait_for blocks this thread and the cancel has to come from
    // another one.
    auto cancel = rx.canceller();
    std::thread t([cancel] {
      std::this_thread::sleep_for(20ms);
      cancel.cancel();
    });
    EXPECT_EQ(rx.wait_for(5s).status, WaitStatus::Cancelled);
    t.join();
  }
}

TEST(OneShot, SendingToAGoneReceiverFails) {
  auto [tx, rx] = one_shot<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
}

TEST(Queue, KeepsOrderWakesAndRefusesOnceClosed) {
  auto [tx, rx] = queue<int>();
  std::atomic<int> wakes{0};
  rx.set_wake([&] { ++wakes; });
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(i));
  // The hook runs once per item, even though nothing was received in between: wakes are not
  // merged.
  EXPECT_EQ(wakes.load(), 1000);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(rx.try_recv(), i);
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_FALSE(rx.recv_for(10ms).has_value());

  // The copy is made before the close, to show that closing reaches senders handed out earlier.
  auto copy = tx;
  rx.close();
  EXPECT_TRUE(copy.is_closed());
  EXPECT_FALSE(copy.send(1));
}

TEST(Queue, ManySendersOneReceiver) {
  auto [tx, rx] = queue<int>();
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s)
    senders.emplace_back([tx = tx] {
      for (int i = 0; i < 500; ++i) tx.send(i);
    });
  long sum = 0;
  for (int i = 0; i < 2000; ++i) sum += rx.recv();
  for (auto& t : senders) t.join();
  // One sender adds 0 + 1 + ... + 499 = 124750, so four give 499000, however their items
  // interleave.
  EXPECT_EQ(sum, 4L * (499 * 500 / 2));
}

TEST(Broadcast, EverySubscriberGetsItemsSentAfterItSubscribed) {
  Broadcast<int> b(64);
  EXPECT_EQ(b.send(0), 0u);  // nobody listens: not an error
  auto first = b.subscribe();
  b.send(1);
  auto second = b.subscribe();
  b.send(2);
  EXPECT_EQ(first.try_recv().value, 1);
  EXPECT_EQ(first.try_recv().value, 2);
  EXPECT_EQ(second.try_recv().value, 2);
  EXPECT_FALSE(second.try_recv().value.has_value());
}

TEST(Broadcast, ALaggardKeepsTheNewest64) {
  Broadcast<int> b(64);
  auto slow = b.subscribe();
  for (int i = 0; i < 100; ++i) b.send(i);
  auto item = slow.try_recv();
  // Of 100 items the last 64 are kept, so 0 to 35 are lost: 36 skipped, and the first value read
  // is 36.
  EXPECT_EQ(item.skipped, 36u);
  EXPECT_EQ(item.value, 36);
  for (int i = 37; i < 100; ++i) EXPECT_EQ(slow.try_recv().value, i);
  EXPECT_FALSE(slow.try_recv().value.has_value());
}

TEST(Broadcast, ADroppedSubscriberIsForgotten) {
  Broadcast<int> b(64);
  { auto gone = b.subscribe(); }
  auto kept = b.subscribe();
  EXPECT_EQ(b.send(1), 1u);
}

TEST(StopFlag, WakesWaitersAndCallsItsHookOnce) {
  int hooks = 0;
  StopFlag stop([&] { ++hooks; });
  EXPECT_FALSE(stop.wait_for(10ms));
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    stop.set();
    stop.set();
  });
  EXPECT_TRUE(stop.wait_for(5s));
  t.join();
  EXPECT_TRUE(stop.is_set());
  // A plain int is enough because the join orders the hook's write before this read.
  EXPECT_EQ(hooks, 1);
}

TEST(Broadcast, GoneSubscribersAreForgottenWithoutAnythingSent) {
  Broadcast<int> b;
  auto kept = b.subscribe();
  // The subscriber dies at the end of its iteration, so the 10000 come and go one by one while
  // `kept` stays.
  for (int i = 0; i < 10000; ++i) auto gone = b.subscribe();
  // Each connection subscribes once; a host that never broadcasts must not keep them all.
  EXPECT_LT(b.tracked(), 64u);
  b.send(1);
  EXPECT_EQ(kept.try_recv().value, 1);
}

// Waits up to 5 s for `done`.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(WorkPool, RunsEveryTaskOnAFewThreadsThatEndWhenIdle) {
  WorkPool pool(2, 16, 50ms);
  std::atomic<int> done{0}, running{0}, most{0};
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      const int now = ++running;
      // Raises `most` to `now` without a lock. A failed exchange reloads `seen`, so the loop ends
      // once this thread has stored its value or another has stored one at least as high.
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      // Keeps the task running long enough to overlap others; without it a pool exceeding two
      // threads could go unnoticed.
      std::this_thread::sleep_for(2ms);
      --running;
      ++done;
    }));
  }
  ASSERT_TRUE(eventually([&] { return done == 20; }));
  EXPECT_LE(most.load(), 2);
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
}

TEST(WorkPool, ATaskThatThrowsIsLoggedAndThePoolGoesOn) {
  WorkPool pool(1, 1, 1s);
  std::atomic<bool> ran{false};
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(pool.submit([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(pool.submit([&] { ran = true; }));
  // With one worker the tasks run in turn, so when the second has run, the message of the first is
  // already written.
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("boom"), std::string::npos);
}

TEST(Waits, EachWaitEndsOnceByAnswerTimeOrAbandonHoldingNoThread) {
  auto timers = std::make_shared<Timers>();
  Waits<int> waits(timers);
  std::mutex mu;
  std::map<std::uint64_t, std::vector<std::pair<WaitEnd, int>>> ends;
  // The callback keeps its own id but refers to `mu` and `ends`. A wait that ends without a value
  // is recorded as -1.
  auto record = [&](std::uint64_t id) {
    return [&, id](WaitEnd end, std::optional<int> value) {
      std::lock_guard lock(mu);
      ends[id].emplace_back(end, value.value_or(-1));
    };
  };
  // Many waits at once: entries, not threads.
  for (std::uint64_t id = 1; id <= 1000; ++id) waits.add(id, 30s, record(id));
  waits.add(1001, 50ms, record(1001));
  EXPECT_EQ(waits.size(), 1001u);
  EXPECT_TRUE(waits.answer(1, 7));
  EXPECT_FALSE(waits.answer(1, 8));  // answered already
  EXPECT_TRUE(waits.abandon(2));
  ASSERT_TRUE(eventually([&] { return !waits.contains(1001); }));
  EXPECT_FALSE(waits.answer(1001, 9));  // too late
  waits.abandon_all();
  EXPECT_EQ(waits.size(), 0u);
  // The timers were set for 30 s but must be gone within 5 s, so ending a wait also removes its
  // timer.
  EXPECT_TRUE(eventually([&] { return timers->pending() == 0; }));
  std::lock_guard lock(mu);
  ASSERT_EQ(ends.size(), 1001u);
  for (const auto& [id, list] : ends) {
    SCOPED_TRACE(id);
    ASSERT_EQ(list.size(), 1u);
    const WaitEnd want = id == 1      ? WaitEnd::Answered
                         : id == 1001 ? WaitEnd::TimedOut
                                      : WaitEnd::Abandoned;
    EXPECT_EQ(list[0].first, want);
    EXPECT_EQ(list[0].second, id == 1 ? 7 : -1);
  }
}

TEST(Timers, RunInOrderOfTheirDeadlinesAndACancelledOneNever) {
  Timers timers;
  std::mutex mu;
  std::vector<int> order;
  auto add = [&](int n, std::chrono::milliseconds delay) {
    return timers.after(delay, [&, n] {
      std::lock_guard lock(mu);
      order.push_back(n);
    });
  };
  // Far enough apart that a slow machine pausing between two calls keeps their order.
  add(3, 1500ms);
  const auto cancelled = add(9, 1000ms);
  add(1, 100ms);
  add(2, 600ms);
  EXPECT_TRUE(timers.cancel(cancelled));
  EXPECT_FALSE(timers.cancel(cancelled));
  // Entry 3 is due at 1500 ms, after the 1000 ms of the cancelled 9, so a 9 that still ran would
  // be in the list by then.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return order.size() == 3;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace ostrel::server::sync
