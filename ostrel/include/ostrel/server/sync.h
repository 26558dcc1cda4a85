#pragma once

// Small thread primitives of the host: a one-shot reply slot with a timed, cancellable wait, an
// unbounded queue with one receiver, a broadcast that keeps the newest 64 items per subscriber,
// a stop flag, a pool of threads that live only while there is work, timers, and a table of
// requests waiting for an answer that hold no thread while they wait. The first four can call a
// "wake" hook when something arrives, so a thread that polls sockets can also be woken by them.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace ostrel::server::sync {

using Wake = std::function<void()>;

// ---------------------------------------------------------------------------------------------
// One-shot slot: one value from the sender to the receiver. Dropping the sender unsent wakes the
// receiver with Dropped; cancel() (from any thread) wakes it with Cancelled.

enum class WaitStatus { Value, Timeout, Dropped, Cancelled };

template <class T>
struct WaitResult {
  WaitStatus status = WaitStatus::Timeout;
  std::optional<T> value;  // set only with Value
};

namespace detail {
template <class T>
struct SlotState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_gone = false;
  bool cancelled = false;
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::SlotState<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      drop();
      s_ = std::move(other.s_);
    }
    return *this;
  }
  ~OneShotSender() { drop(); }

  // Delivers the value; false when the receiver is gone (the value is then dropped).
  bool send(T value) {
    if (!s_) return false;
    auto s = std::move(s_);
    std::lock_guard lock(s->mu);
    if (s->receiver_gone) return false;
    s->value = std::move(value);
    s->cv.notify_all();
    return true;
  }

 private:
  void drop() {
    if (!s_) return;
    auto s = std::move(s_);
    std::lock_guard lock(s->mu);
    s->sender_gone = true;
    s->cv.notify_all();
  }
  std::shared_ptr<detail::SlotState<T>> s_;
};

// Ends a receiver's wait from another thread.
template <class T>
class OneShotCanceller {
 public:
  OneShotCanceller() = default;
  explicit OneShotCanceller(std::weak_ptr<detail::SlotState<T>> s) : s_(std::move(s)) {}
  void cancel() const {
    auto s = s_.lock();
    if (!s) return;
    std::lock_guard lock(s->mu);
    s->cancelled = true;
    s->cv.notify_all();
  }

 private:
  std::weak_ptr<detail::SlotState<T>> s_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::SlotState<T>> s) : s_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  ~OneShotReceiver() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->receiver_gone = true;
  }

  // Waits at most `timeout` for the value. A value that arrived wins over a cancellation.
  template <class Rep, class Period>
  WaitResult<T> wait_for(std::chrono::duration<Rep, Period> timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(s_->mu);
    for (;;) {
      if (s_->value) return {WaitStatus::Value, std::exchange(s_->value, std::nullopt)};
      if (s_->cancelled) return {WaitStatus::Cancelled, std::nullopt};
      if (s_->sender_gone) return {WaitStatus::Dropped, std::nullopt};
      if (s_->cv.wait_until(lock, deadline) == std::cv_status::timeout) {
        if (s_->value) return {WaitStatus::Value, std::exchange(s_->value, std::nullopt)};
        return {WaitStatus::Timeout, std::nullopt};
      }
    }
  }

  OneShotCanceller<T> canceller() const { return OneShotCanceller<T>(s_); }

 private:
  std::shared_ptr<detail::SlotState<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot() {
  auto s = std::make_shared<detail::SlotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

// ---------------------------------------------------------------------------------------------
// Unbounded queue with any number of senders and one receiver. Sending never blocks and never
// drops; it fails only once the receiver is gone.

namespace detail {
template <class T>
struct QueueState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> items;
  bool closed = false;
  Wake wake;
};
}  // namespace detail

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}

  // False when the receiver is gone; the item is then dropped.
  bool send(T item) const {
    if (!s_) return false;
    Wake wake;
    {
      std::lock_guard lock(s_->mu);
      if (s_->closed) return false;
      s_->items.push_back(std::move(item));
      wake = s_->wake;
    }
    s_->cv.notify_one();
    if (wake) wake();
    return true;
  }
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }
  // True when both send into the same queue.
  bool same_queue(const QueueSender& other) const { return s_ == other.s_; }

 private:
  std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      close();
      s_ = std::move(other.s_);
    }
    return *this;
  }
  ~QueueReceiver() { close(); }

  std::optional<T> try_recv() {
    std::lock_guard lock(s_->mu);
    if (s_->items.empty()) return std::nullopt;
    T item = std::move(s_->items.front());
    s_->items.pop_front();
    return item;
  }
  // Blocks until an item arrives.
  T recv() {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->items.empty(); });
    T item = std::move(s_->items.front());
    s_->items.pop_front();
    return item;
  }
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(s_->mu);
    if (!s_->cv.wait_for(lock, timeout, [&] { return !s_->items.empty(); })) return std::nullopt;
    T item = std::move(s_->items.front());
    s_->items.pop_front();
    return item;
  }
  // Called (outside the queue's lock) after every item sent.
  void set_wake(Wake wake) {
    std::lock_guard lock(s_->mu);
    s_->wake = std::move(wake);
  }
  // Refuses further items and drops the queued ones.
  void close() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    s_->items.clear();
    s_->wake = nullptr;
  }

 private:
  std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> queue() {
  auto s = std::make_shared<detail::QueueState<T>>();
  return {QueueSender<T>(s), QueueReceiver<T>(s)};
}

// ---------------------------------------------------------------------------------------------
// Broadcast: every subscriber receives every item sent after it subscribed. A subscriber keeps at
// most `capacity` items; one that falls further behind loses the oldest and learns how many.

template <class T>
class Broadcast;

namespace detail {
template <class T>
struct SubscriberState {
  std::mutex mu;
  std::deque<T> items;
  std::uint64_t lagged = 0;
  Wake wake;
};
}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  struct Item {
    std::optional<T> value;     // none when nothing is queued
    std::uint64_t skipped = 0;  // items lost since the last call
  };

  BroadcastReceiver() = default;
  explicit BroadcastReceiver(std::shared_ptr<detail::SubscriberState<T>> s) : s_(std::move(s)) {}

  // The oldest kept item, with the count of items lost before it.
  Item try_recv() {
    std::lock_guard lock(s_->mu);
    Item out;
    out.skipped = std::exchange(s_->lagged, 0);
    if (!s_->items.empty()) {
      out.value = std::move(s_->items.front());
      s_->items.pop_front();
    }
    return out;
  }
  void set_wake(Wake wake) {
    std::lock_guard lock(s_->mu);
    s_->wake = std::move(wake);
  }

 private:
  std::shared_ptr<detail::SubscriberState<T>> s_;
};

template <class T>
class Broadcast {
 public:
  explicit Broadcast(std::size_t capacity = 64) : capacity_(capacity) {}

  // A receiver of every item sent from now on. Dropping it unsubscribes.
  BroadcastReceiver<T> subscribe() {
    auto s = std::make_shared<detail::SubscriberState<T>>();
    std::lock_guard lock(mu_);
    // Gone subscribers are also swept here, not only when something is sent: a host that never
    // broadcasts would otherwise keep a record of every connection it ever had.
    if (subscribers_.size() >= 2 * live_at_sweep_ + 16) sweep();
    subscribers_.push_back(s);
    return BroadcastReceiver<T>(std::move(s));
  }

  // Hands a copy to every live subscriber; returns how many got it. No subscriber is no error.
  std::size_t send(const T& item) {
    std::vector<std::shared_ptr<detail::SubscriberState<T>>> live;
    {
      std::lock_guard lock(mu_);
      sweep();
      live.reserve(subscribers_.size());
      for (const auto& w : subscribers_)
        if (auto s = w.lock()) live.push_back(std::move(s));
    }
    for (const auto& s : live) {
      Wake wake;
      {
        std::lock_guard lock(s->mu);
        if (s->items.size() >= capacity_) {
          s->items.pop_front();
          ++s->lagged;
        }
        s->items.push_back(item);
        wake = s->wake;
      }
      if (wake) wake();
    }
    return live.size();
  }

  // The subscribers kept, gone ones included until the next sweep.
  std::size_t tracked() {
    std::lock_guard lock(mu_);
    return subscribers_.size();
  }

 private:
  void sweep() {
    std::erase_if(subscribers_, [](const auto& w) { return w.expired(); });
    live_at_sweep_ = subscribers_.size();
    if (subscribers_.capacity() > 2 * subscribers_.size() + 64) subscribers_.shrink_to_fit();
  }

  std::size_t capacity_;
  std::mutex mu_;
  std::vector<std::weak_ptr<detail::SubscriberState<T>>> subscribers_;
  std::size_t live_at_sweep_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Stop flag: false until set, then true for good. Waiters wake when it is set.

class StopFlag {
 public:
  StopFlag() = default;
  explicit StopFlag(Wake on_set) : on_set_(std::move(on_set)) {}

  void set() {
    {
      std::lock_guard lock(mu_);
      if (set_) return;
      set_ = true;
    }
    cv_.notify_all();
    if (on_set_) on_set_();
  }
  bool is_set() const {
    std::lock_guard lock(mu_);
    return set_;
  }
  // Waits at most `timeout`; true when the flag is set.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return set_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
  Wake on_set_;
};

// ---------------------------------------------------------------------------------------------
// Timers: each runs its callback once its delay has passed, unless it is cancelled first. One
// thread serves them all and exists only while a timer is pending. Callbacks run on that thread
// and must be quick (hand longer work to a pool); anything they throw is logged and dropped.

class Timers {
 public:
  using Id = std::uint64_t;

  Timers();
  // Pending timers never run once the last owner is gone.
  ~Timers();
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  // Runs `fn` after `delay`. Without a thread to wait on, `fn` runs at once, here: a wait that
  // cannot be timed ends rather than lasting for ever.
  Id after(std::chrono::milliseconds delay, std::function<void()> fn);
  // True when the timer had not run yet; it then never runs.
  bool cancel(Id id);
  // Timers not yet run.
  std::size_t pending() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> s_;
};

// ---------------------------------------------------------------------------------------------
// Waits: requests that wait for an answer from another party, by request id. A wait is an entry
// in the table, not a blocked thread: it ends with the answer, at its time limit, or when it is
// abandoned, and its callback then runs once, outside the table's lock, on the thread that ended
// it (the one that brought the answer, the timer thread, the one that abandoned it). Callbacks
// must be quick: they hand what follows to a pool.

enum class WaitEnd { Answered, TimedOut, Abandoned };

template <class T>
class Waits {
 public:
  // The answer is set only with Answered.
  using Done = std::function<void(WaitEnd, std::optional<T>)>;

  explicit Waits(std::shared_ptr<Timers> timers)
      : s_(std::make_shared<State>()), timers_(std::move(timers)) {}
  // Waits still open are abandoned.
  ~Waits() { abandon_all(); }
  Waits(const Waits&) = delete;
  Waits& operator=(const Waits&) = delete;

  // Opens the wait of `id` (a fresh id), ending at the latest after `limit`.
  void add(std::uint64_t id, std::chrono::milliseconds limit, Done done) {
    {
      std::lock_guard lock(s_->mu);
      s_->open.insert_or_assign(id, Entry{std::move(done), 0});
    }
    const Timers::Id timer =
        timers_->after(limit, [weak = std::weak_ptr<State>(s_), timers = std::weak_ptr(timers_),
                               id] { end(weak, timers, id, WaitEnd::TimedOut, std::nullopt); });
    std::lock_guard lock(s_->mu);
    if (auto it = s_->open.find(id); it != s_->open.end()) it->second.timer = timer;
  }
  // Ends the wait of `id` with `value`; false when none is open under the id.
  bool answer(std::uint64_t id, T value) {
    return end(s_, timers_, id, WaitEnd::Answered, std::move(value));
  }
  // Ends the wait of `id` without an answer; false when none is open under the id.
  bool abandon(std::uint64_t id) { return end(s_, timers_, id, WaitEnd::Abandoned, std::nullopt); }
  // Ends every open wait without an answer.
  void abandon_all() {
    std::map<std::uint64_t, Entry> all;
    {
      std::lock_guard lock(s_->mu);
      all.swap(s_->open);
    }
    for (auto& [id, entry] : all) {
      timers_->cancel(entry.timer);
      entry.done(WaitEnd::Abandoned, std::nullopt);
    }
  }
  bool contains(std::uint64_t id) const {
    std::lock_guard lock(s_->mu);
    return s_->open.count(id) != 0;
  }
  std::size_t size() const {
    std::lock_guard lock(s_->mu);
    return s_->open.size();
  }

 private:
  struct Entry {
    Done done;
    Timers::Id timer = 0;
  };
  struct State {
    mutable std::mutex mu;
    std::map<std::uint64_t, Entry> open;
  };

  // Whoever takes the entry out of the table ends the wait, so it ends exactly once.
  static bool end(const std::weak_ptr<State>& weak, const std::weak_ptr<Timers>& timers,
                  std::uint64_t id, WaitEnd how, std::optional<T> value) {
    auto s = weak.lock();
    if (!s) return false;
    Entry entry;
    {
      std::lock_guard lock(s->mu);
      auto it = s->open.find(id);
      if (it == s->open.end()) return false;
      entry = std::move(it->second);
      s->open.erase(it);
    }
    if (how != WaitEnd::TimedOut) {
      if (auto t = timers.lock()) t->cancel(entry.timer);
    }
    entry.done(how, std::move(value));
    return true;
  }

  std::shared_ptr<State> s_;
  std::shared_ptr<Timers> timers_;
};

// ---------------------------------------------------------------------------------------------
// Work pool: runs tasks on threads that exist only while there is work. A task goes to an idle
// thread, else to a new one while fewer than `busy_threads` (at most `max_threads`) run, else it
// waits its turn (in the order given). Tasks must not wait on one another: a task that would wait
// for another party leaves an entry in a table instead (see Waits) and ends. A thread that finds
// no work for `idle` ends, so a burst leaves no threads, stacks or per-thread allocator caches
// behind. A task that throws ends there; what it threw is logged on standard error.

class WorkPool {
 public:
  WorkPool(std::size_t busy_threads, std::size_t max_threads, std::chrono::milliseconds idle);
  // Threads still running keep what they need; the pool itself can go at any time.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // False only when no thread runs and none can be started; the task is then dropped.
  bool submit(std::function<void()> task);
  // Threads alive now (at work, waiting or idle).
  std::size_t threads() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace ostrel::server::sync
