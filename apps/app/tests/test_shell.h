#pragma once

// A headless stand-in for the window shell: it records the events the library emits, answers
// dialogs from a script, and calls commands through the real dispatcher the way the webview does.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "corvane_app_lib/adapters.h"
#include "corvane_app_lib/app.h"
#include "corvane_app_lib/app_handle.h"
#include "corvane_app_lib/commands.h"
#include "corvane_app_lib/dispatch.h"
#include "ledger_core/json/reader.h"
#include "ledger_core/json/writer.h"

namespace corvane_app_lib::testing {

struct EmittedEvent {
  std::string name;
  nlohmann::json payload;
};

class RecordingHandle : public AppHandle {
 public:
  bool emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({std::string(event), payload});
    changed_.notify_all();
    return true;
  }
  bool run_on_main_thread(std::function<void()> task) override {
    task();
    return true;
  }
  DialogChoice pick_folder(const DialogRequest& request) override { return next_choice(request); }
  DialogChoice pick_file(const DialogRequest& request) override { return next_choice(request); }
  DialogChoice save_file(const DialogRequest& request) override { return next_choice(request); }

  // The answer of the next dialog; a dialog without a scripted answer is dismissed.
  void script_dialog(DialogChoice choice) {
    std::lock_guard<std::mutex> lock(mutex_);
    dialog_script_.push_back(std::move(choice));
  }
  std::vector<DialogRequest> dialogs_shown() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dialogs_;
  }

  std::vector<EmittedEvent> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<EmittedEvent> events_named(std::string_view name) const {
    std::vector<EmittedEvent> out;
    for (auto& e : events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  // Waits until at least `count` events named `name` were emitted.
  bool wait_for(std::string_view name, std::size_t count = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      std::size_t n = 0;
      for (auto& e : events_) n += e.name == name ? 1 : 0;
      return n >= count;
    });
  }

 private:
  DialogChoice next_choice(const DialogRequest& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    dialogs_.push_back(request);
    if (dialog_script_.empty()) return std::optional<std::filesystem::path>{};
    DialogChoice c = std::move(dialog_script_.front());
    dialog_script_.pop_front();
    return c;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<EmittedEvent> events_;
  std::deque<DialogChoice> dialog_script_;
  std::vector<DialogRequest> dialogs_;
};

// The answer of one call, with the number of times it was answered.
struct CallResult {
  bool ok = false;
  nlohmann::json value;  // the answer, or the rejection value
  std::string text;      // the same, as the JSON text the page gets
  int answers = 0;
};

class TestShell {
 public:
  explicit TestShell(bool with_handle = true) : handle_(std::make_shared<RecordingHandle>()) {
    if (with_handle) state_.set_app_handle(handle_);
    dispatcher_ = std::make_unique<dispatch::Dispatcher>(state_, handle_);
    register_all_adapters(*dispatcher_);
  }
  ~TestShell() {
    dispatcher_.reset();  // waits for calls still running
  }

  commands::AppState& state() { return state_; }
  RecordingHandle& handle() { return *handle_; }
  dispatch::Dispatcher& dispatcher() { return *dispatcher_; }

  // Starts a call as the webview does and returns its future answer.
  std::shared_future<CallResult> start(std::string name, const nlohmann::json& args) {
    return start_text(std::move(name), ledger_core::json::to_text(args));
  }

  // Starts a call with the arguments' JSON text as the page sent it.
  std::shared_future<CallResult> start_text(std::string name, std::string args) {
    auto record = std::make_shared<Record>();
    std::shared_future<CallResult> future = record->promise.get_future().share();
    dispatcher_->invoke(std::move(name), std::move(args), [record](dispatch::Outcome outcome) {
      std::lock_guard<std::mutex> lock(record->mutex);
      ++record->answers;
      if (record->answers > 1) {
        ADD_FAILURE() << "a call was answered twice";
        return;
      }
      CallResult r;
      r.ok = outcome.has_value();
      r.text = outcome ? *outcome : outcome.error();
      auto value = ledger_core::json::parse(r.text);
      if (!value) ADD_FAILURE() << "an answer is not JSON: " << r.text;
      r.value = value ? std::move(*value) : nlohmann::json(r.text);
      r.answers = 1;
      record->promise.set_value(std::move(r));
    });
    return future;
  }

  // Calls and waits for the answer.
  CallResult call(std::string name, const nlohmann::json& args = nlohmann::json::object(),
                  std::chrono::seconds timeout = std::chrono::seconds(60)) {
    return wait(start(std::move(name), args), timeout);
  }
  CallResult call_text(std::string name, std::string args,
                       std::chrono::seconds timeout = std::chrono::seconds(60)) {
    return wait(start_text(std::move(name), std::move(args)), timeout);
  }

 private:
  static CallResult wait(std::shared_future<CallResult> future, std::chrono::seconds timeout) {
    if (future.wait_for(timeout) != std::future_status::ready) {
      ADD_FAILURE() << "no answer within the time limit";
      return CallResult{};
    }
    return future.get();
  }

  struct Record {
    std::mutex mutex;
    int answers = 0;
    std::promise<CallResult> promise;
  };

  commands::AppState state_;
  std::shared_ptr<RecordingHandle> handle_;
  std::unique_ptr<dispatch::Dispatcher> dispatcher_;
};

// The keys of the JSON object `text`, in the order in which the text lists them.
inline std::vector<std::string> keys_in_order(const std::string& text) {
  std::vector<std::string> keys;
  auto doc = ledger_core::json::parse_document(text);
  if (!doc) {
    ADD_FAILURE() << "not JSON: " << text;
    return keys;
  }
  ledger_core::json::Node(*doc).each_member([&](std::size_t, std::string_view key, const auto&) {
    keys.emplace_back(key);
    return true;
  });
  return keys;
}

// A value nested `levels` deep in arrays, as JSON text.
inline std::string nested_text(std::size_t levels) {
  return std::string(levels, '[') + "0" + std::string(levels, ']');
}

// The ApiError object {"code", "message"}.
inline nlohmann::json api_error(std::string code, std::string message) {
  return nlohmann::json{{"code", std::move(code)}, {"message", std::move(message)}};
}

}  // namespace corvane_app_lib::testing
