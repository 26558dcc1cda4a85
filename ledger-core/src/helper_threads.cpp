#include "ledger_core/helper_threads.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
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
  // The process's helpers. Never destroyed: its threads may wait in it until the process ends,
  // and work may still be handed out while other objects are destroyed at exit.
  static HelperThreads& shared() {
    static const bool once = [] {
      current_ = new HelperThreads;
      // A child made by fork has none of the parent's threads: it starts with helpers of its own.
      (void)::pthread_atfork(nullptr, nullptr, [] { current_ = new HelperThreads; });
      return true;
    }();
    (void)once;
    return *current_;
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
    } catch (const std::system_error&) {
      // No thread to be had now (too many in the system, or no memory for a stack).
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

  static inline HelperThreads* current_ = nullptr;

  std::mutex mutex_;
  std::condition_variable work_;  // a task was handed to an idle helper
  std::condition_variable done_;  // a task ended
  std::vector<Task> handed_;      // tasks handed to idle helpers that have not taken them yet
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;  // helpers waiting for work, less the tasks handed to them
  const std::size_t limit_;
};

bool HelperGroup::start(void (*fn)(void*), void* arg) {
  return HelperThreads::shared().start(Task{fn, arg, this});
}

void HelperGroup::wait() { HelperThreads::shared().wait(*this); }

std::size_t helper_thread_limit() { return limit_for_this_machine(); }

}  // namespace ledger_core
