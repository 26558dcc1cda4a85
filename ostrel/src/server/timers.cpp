#include <cstdio>
#include <exception>
#include <map>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "ostrel/server/sync.h"

namespace ostrel::server::sync {

namespace {

// How long the timer thread stays for a next timer once none is pending.
constexpr auto kIdle = std::chrono::seconds(2);

void log_timer_failure(const char* what) {
  std::fprintf(stderr, "定时任务失败：%s\n", what);
  std::fflush(stderr);
}

}  // namespace

struct Timers::Shared : std::enable_shared_from_this<Shared> {
  using Clock = std::chrono::steady_clock;

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::pair<Clock::time_point, Id>, std::function<void()>> due;
  std::unordered_map<Id, Clock::time_point> when;
  Id next_id = 1;
  bool thread_running = false;
  bool closed = false;

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      if (closed) break;
      if (due.empty()) {
        if (!cv.wait_for(lock, kIdle, [&] { return closed || !due.empty(); })) break;
        continue;
      }
      const auto first = due.begin()->first.first;
      if (Clock::now() < first) {
        // A timer set meanwhile for an earlier moment wakes this wait.
        cv.wait_until(lock, first);
        continue;
      }
      auto node = due.extract(due.begin());
      when.erase(node.key().second);
      lock.unlock();
      try {
        node.mapped()();
      } catch (const std::exception& e) {
        log_timer_failure(e.what());
      } catch (...) {
        log_timer_failure("未知错误");
      }
      // What the callback held goes before the next wait.
      node = {};
      lock.lock();
    }
    thread_running = false;
  }
};

Timers::Timers() : s_(std::make_shared<Shared>()) {}

Timers::~Timers() {
  {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    s_->due.clear();
    s_->when.clear();
  }
  s_->cv.notify_all();
}

Timers::Id Timers::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  const auto at = Shared::Clock::now() + delay;
  Id id = 0;
  bool start = false;
  {
    std::lock_guard lock(s_->mu);
    id = s_->next_id++;
    s_->due.emplace(std::pair{at, id}, std::move(fn));
    s_->when.emplace(id, at);
    start = !s_->thread_running;
    s_->thread_running = true;
  }
  if (!start) {
    s_->cv.notify_all();
    return id;
  }
  try {
    std::thread([s = s_] { s->run(); }).detach();
    return id;
  } catch (const std::system_error&) {
  }
  // No thread: what waits for this timer ends now instead of never.
  std::function<void()> now;
  {
    std::lock_guard lock(s_->mu);
    s_->thread_running = false;
    if (auto it = s_->when.find(id); it != s_->when.end()) {
      auto node = s_->due.extract(std::pair{it->second, id});
      s_->when.erase(it);
      if (node) now = std::move(node.mapped());
    }
  }
  if (now) now();
  return id;
}

bool Timers::cancel(Id id) {
  std::function<void()> dropped;
  {
    std::lock_guard lock(s_->mu);
    auto it = s_->when.find(id);
    if (it == s_->when.end()) return false;
    auto node = s_->due.extract(std::pair{it->second, id});
    s_->when.erase(it);
    if (node) dropped = std::move(node.mapped());
  }
  // Destroyed outside the lock: what the callback held may be large.
  return true;
}

std::size_t Timers::pending() const {
  std::lock_guard lock(s_->mu);
  return s_->due.size();
}

}  // namespace ostrel::server::sync
