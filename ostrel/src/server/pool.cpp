#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

#include "ostrel/server/sync.h"

namespace ostrel::server::sync {

struct WorkPool::Shared : std::enable_shared_from_this<Shared> {
  std::mutex mu;
  std::condition_variable cv;
  // Tasks by the number of their submission, so a submitter can take its own task back.
  std::deque<std::pair<std::uint64_t, std::function<void()>>> queue;
  std::uint64_t next_number = 0;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t busy_threads = 1;
  std::size_t max_threads = 1;
  std::chrono::milliseconds idle_wait{0};

  // Under `mu`: whether queued work needs a thread that is not there; counts it when so.
  bool claim_thread() {
    if (queue.size() <= idle || threads >= max_threads || threads >= busy_threads) return false;
    ++threads;
    return true;
  }
  // Starts a thread claimed with claim_thread; false when none could be started.
  bool start();
  void work();
};

namespace {

void log_task_failure(const char* what) noexcept {
  std::fprintf(stderr, "工作线程任务失败：%s\n", what);
  std::fflush(stderr);
}

}  // namespace

bool WorkPool::Shared::start() {
  try {
    std::thread([s = shared_from_this()] { s->work(); }).detach();
    return true;
  } catch (const std::system_error&) {
  }
  std::lock_guard lock(mu);
  --threads;
  return false;
}

void WorkPool::Shared::work() {
  std::unique_lock lock(mu);
  for (;;) {
    if (queue.empty()) {
      ++idle;
      const bool woken = cv.wait_for(lock, idle_wait, [&] { return !queue.empty(); });
      --idle;
      if (!woken) {
        --threads;
        return;
      }
    }
    std::function<void()> task = std::move(queue.front().second);
    queue.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      // A task that throws ends itself, never the thread that ran it. A task that owes someone
      // an answer catches what it throws itself (see Reply); what still gets here is logged.
      log_task_failure(e.what());
    } catch (...) {
      log_task_failure("未知错误");
    }
    // What the task held goes before the thread waits for more.
    task = nullptr;
    lock.lock();
  }
}

WorkPool::WorkPool(std::size_t busy_threads, std::size_t max_threads,
                   std::chrono::milliseconds idle)
    : s_(std::make_shared<Shared>()) {
  s_->max_threads = std::max<std::size_t>(max_threads, 1);
  s_->busy_threads = std::clamp<std::size_t>(busy_threads, 1, s_->max_threads);
  s_->idle_wait = idle;
}

WorkPool::~WorkPool() = default;

bool WorkPool::submit(std::function<void()> task) {
  bool start = false;
  std::uint64_t number = 0;
  {
    std::lock_guard lock(s_->mu);
    number = s_->next_number++;
    s_->queue.emplace_back(number, std::move(task));
    start = s_->claim_thread();
  }
  if (!start || !s_->start()) {
    std::lock_guard lock(s_->mu);
    if (s_->threads == 0) {
      // Nobody will ever run it.
      std::erase_if(s_->queue, [&](const auto& queued) { return queued.first == number; });
      return false;
    }
  }
  s_->cv.notify_one();
  return true;
}

std::size_t WorkPool::threads() const {
  std::lock_guard lock(s_->mu);
  return s_->threads;
}

}  // namespace ostrel::server::sync
