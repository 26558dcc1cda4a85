#pragma once

// An unbounded channel between threads: any number of senders, one receiver. A send fails once the
// receiver is gone; a receive ends once every sender is gone and the queue is empty. Used for the
// requests to the headless engine thread and for the one-message replies.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace ostrel::headless {

template <class T>
class Channel {
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver = true;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }
    Sender(const Sender& o) : state_(o.state_) { attach(); }
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(state_, o.state_);
      return *this;
    }
    ~Sender() { reset(); }

    // False when the receiver is gone (the value is dropped).
    bool send(T value) const {
      if (!state_) return false;
      {
        std::lock_guard<std::mutex> guard(state_->mutex);
        if (!state_->receiver) return false;
        state_->queue.push_back(std::move(value));
      }
      state_->ready.notify_one();
      return true;
    }
    // Whether a receiver still waits for what this sender may send.
    bool receiver_alive() const {
      if (!state_) return false;
      std::lock_guard<std::mutex> guard(state_->mutex);
      return state_->receiver;
    }
    void reset() {
      if (!state_) return;
      {
        std::lock_guard<std::mutex> guard(state_->mutex);
        --state_->senders;
      }
      state_->ready.notify_all();
      state_.reset();
    }

   private:
    void attach() {
      if (!state_) return;
      std::lock_guard<std::mutex> guard(state_->mutex);
      ++state_->senders;
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      reset();
      state_ = std::move(o.state_);
      return *this;
    }
    Receiver(const Receiver&) = delete;
    ~Receiver() { reset(); }

    // The next value; none once every sender is gone and nothing is queued.
    std::optional<T> recv() {
      std::unique_lock<std::mutex> lock(state_->mutex);
      state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
      return pop(lock);
    }
    // As recv, giving up after `timeout` (none then too).
    template <class Rep, class Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
      std::unique_lock<std::mutex> lock(state_->mutex);
      state_->ready.wait_for(lock, timeout,
                             [&] { return !state_->queue.empty() || state_->senders == 0; });
      return pop(lock);
    }
    // Senders fail from now on; queued values are dropped.
    void reset() {
      if (!state_) return;
      std::deque<T> dropped;
      {
        std::lock_guard<std::mutex> guard(state_->mutex);
        state_->receiver = false;
        dropped.swap(state_->queue);
      }
      state_.reset();
    }

   private:
    std::optional<T> pop(std::unique_lock<std::mutex>&) {
      if (state_->queue.empty()) return std::nullopt;
      T value = std::move(state_->queue.front());
      state_->queue.pop_front();
      return value;
    }
    std::shared_ptr<State> state_;
  };

  // A connected pair.
  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace ostrel::headless
