#include "ledger_core/helper_threads.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace ledger_core {

namespace {

struct Task {
  void (*fn)(void*) = nullptr;
  void* arg = nullptr;
  HelperGroup* group = nullptr;
};

std::size_t limit_for_this_machine() {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(cores * 2, 4, 64);
}

}  // namespace

class HelperThreads {
 public:
  // The process's helpers, set up when first asked for. Never destroyed: its threads may wait in
  // it until the process ends, and work may still be handed out while other objects are
  // destroyed at exit. Set up without a lock or a guard: a fork while another thread sets it up
  // would leave the child waiting on that one for ever.
  static HelperThreads& shared() {
    HelperThreads* pool = current_.load(std::memory_order_acquire);
    if (pool != nullptr) return *pool;
    auto* made = new HelperThreads;
    if (current_.compare_exchange_strong(pool, made, std::memory_order_acq_rel)) return *made;
    delete made;  // another thread was first
    return *pool;
  }

  // Whether `pool` is the process's helpers still, and not those of the parent of a forked child.
  static bool is_current(const HelperThreads* pool) {
    return current_.load(std::memory_order_acquire) == pool;
  }

  bool start(const Task& task) {
    std::unique_lock lock(mutex_);
    if (idle_ > 0) {
      --idle_;
      handed_.push_back(task);  // never grows past its reserved room: one place per idle helper
      ++task.group->running_;
      work_.notify_one();
      return true;
    }
    if (threads_ >= limit_) return false;
    ++threads_;
    ++task.group->running_;
    lock.unlock();
    try {
      std::thread([this, task] { serve(task); }).detach();
      return true;
    } catch (const std::exception&) {
      // No thread to be had now: too many in the system, or no memory for a stack or its state.
    }
    lock.lock();
    --threads_;
    --task.group->running_;
    done_.notify_all();
    return false;
  }

  void wait(HelperGroup& group) {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return group.running_ == 0; });
  }

 private:
  HelperThreads() : limit_(limit_for_this_machine()) { handed_.reserve(limit_); }

  void serve(Task task) {
    (void)::pthread_setname_np(::pthread_self(), "ledger-helper");
    for (;;) {
      task.fn(task.arg);
      std::unique_lock lock(mutex_);
      --task.group->running_;
      done_.notify_all();
      ++idle_;
      if (!work_.wait_for(lock, kIdleFor, [&] { return !handed_.empty(); })) {
        // Nothing handed to any helper: this one goes, and with it what it holds.
        --idle_;
        --threads_;
        return;
      }
      task = handed_.back();
      handed_.pop_back();
    }
  }

  // How long a helper waits for work before it ends: long enough to serve every part of a load,
  // short enough that an idle process keeps no thread it does not need.
  static constexpr std::chrono::seconds kIdleFor{2};

  static inline std::atomic<HelperThreads*> current_{nullptr};
  // A child made by fork has none of its parent's threads: it sets up helpers of its own.
  static inline const int fork_handler_ =
      ::pthread_atfork(nullptr, nullptr, [] { current_.store(nullptr); });

  std::mutex mutex_;
  std::condition_variable work_;  // a task was handed to an idle helper
  std::condition_variable done_;  // a task ended
  std::vector<Task> handed_;      // tasks handed to idle helpers that have not taken them yet
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;  // helpers waiting for work, less the tasks handed to them
  const std::size_t limit_;
};

bool HelperGroup::start(void (*fn)(void*), void* arg) {
  HelperThreads* pool = nullptr;
  try {
    pool = &HelperThreads::shared();
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (pool_ != nullptr && pool_ != pool) running_ = 0;  // forked since: that work is not here
  pool_ = pool;
  return pool->start(Task{fn, arg, this});
}

void HelperGroup::wait() {
  if (pool_ == nullptr) return;
  if (!HelperThreads::is_current(pool_)) {
    // Forked since work was started: the threads that ran it are not in this process.
    running_ = 0;
    return;
  }
  pool_->wait(*this);
}

std::size_t helper_thread_limit() { return limit_for_this_machine(); }

}  // namespace ledger_core
