#pragma once

// The webview command dispatcher: the one handler the window shell calls for every command the
// front end invokes. It knows the application's command names and how each runs (on the calling
// thread, or as a task of its own), reads arguments the way the shell does, and guarantees one
// answer per call. Arguments come and answers go as JSON text. Adapters are registered by name;
// a known name without an adapter answers a "not_available" error.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "corvane_app_lib/api_error.h"
#include "corvane_app_lib/app_handle.h"
#include "corvane_app_lib/commands.h"
#include "ledger_core/json/record.h"
#include "ledger_core/result.h"

namespace corvane_app_lib::dispatch {

using ledger_core::Result;

// What a call answers, as the JSON text the page receives (UTF-8): the answer, or the rejection
// value (a text of the shell's own, or the ApiError object).
using Outcome = Result<std::string, std::string>;

// The resolver of one call. It delivers exactly one outcome: a second answer is a programming
// error (asserted, then ignored), and a call dropped without an answer is rejected with
// ("internal_error", "命令没有应答") so that the front end never waits forever.
class Answer {
 public:
  using Sink = std::function<void(Outcome)>;

  explicit Answer(Sink sink);
  Answer(Answer&& other) noexcept;
  Answer& operator=(Answer&&) = delete;
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  ~Answer();

  void resolve(std::string text);
  void reject(std::string text);
  bool answered() const { return !sink_; }

 private:
  void give(Outcome outcome);
  Sink sink_;
};

// One invocation as the shell delivers it.
struct Invocation {
  std::string name;
  // The JSON text of the arguments: an object keyed by the camelCase parameter names. It is read
  // when the call runs, with the nesting limit of every reader of outside JSON.
  std::string args;
  Answer answer;
};

// A successful answer as the page receives it. A record (or a list of records) is written with
// its keys in declaration order, as the host writes records; a free JSON value (plugin data, a
// value relayed from the host, an object assembled here) with its object keys in byte order.
class JsonText {
 public:
  JsonText(const nlohmann::json& value);  // NOLINT: implicit, a JSON value is an answer as it is
  template <class T>
  static JsonText record(const T& value) {
    return JsonText(ledger_core::json::to_text(value));
  }

  std::string take() { return std::move(text_); }

 private:
  explicit JsonText(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Why a call is rejected: the JSON text the front end receives.
class Rejection {
 public:
  Rejection(const commands::ApiError& error);  // NOLINT: implicit
  // A rejection in the shell's own words (a plain text value).
  static Rejection shell_text(std::string_view text);

  std::string take() { return std::move(text_); }

 private:
  explicit Rejection(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

using Reply = Result<JsonText, Rejection>;

// An optional argument: absent or null reads as none.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// What an adapter sees of its call.
class Call {
 public:
  Call(std::string_view name, const nlohmann::json& args, commands::AppState& state,
       std::shared_ptr<AppHandle> app)
      : name_(name), args_(args), state_(state), app_(std::move(app)) {}

  std::string_view name() const { return name_; }
  const nlohmann::json& args() const { return args_; }
  commands::AppState& state() { return state_; }
  // The application handle; null only when the shell has not supplied one.
  const std::shared_ptr<AppHandle>& app() const { return app_; }

  // Reads one argument as T; std::optional<T> makes it optional. Errors are the shell's texts:
  // "invalid args `{key}` for command `{name}`: {reason}".
  template <class T>
  Result<T, Rejection> arg(std::string_view key) const;

  // Reads the arguments in the order given and stops at the first that cannot be read.
  template <class... T>
  Result<std::tuple<T...>, Rejection> read(
      const std::array<std::string_view, sizeof...(T)>& keys) const;

 private:
  Rejection invalid(std::string_view key, std::string reason) const;
  const nlohmann::json* find(std::string_view key) const;

  std::string_view name_;
  const nlohmann::json& args_;
  commands::AppState& state_;
  std::shared_ptr<AppHandle> app_;
};

using Handler = std::function<Reply(Call&)>;

enum class Mode { Sync, Async };

// What an asynchronous command may wait for, and so the set of threads that runs it. Each set is
// bounded and takes its calls in turn, so the threads stay few whatever the number of calls in
// flight; and calls that wait for one thing (a host that stopped answering, a dialog left open)
// never hold up those that wait for another. No command waits for a later call of its own set:
// the host waits for the page's replies, which run on a set of their own.
enum class Lane {
  Host,    // the attached host, behind the attached-host lock
  Reply,   // a fresh connection to a host that waits for the page's answer
  Dialog,  // the user, then the attached host
  Local,   // the application's own files
};
inline constexpr std::size_t kLaneCount = 4;

// Runs calls on at most a fixed number of threads, started as calls come and kept for the
// runner's life; calls beyond the threads wait their turn in a queue, in order. Destroying the
// runner runs what is queued, then ends its threads.
class AsyncRunner {
 public:
  explicit AsyncRunner(std::size_t max_threads) : max_threads_(max_threads) {}
  AsyncRunner(const AsyncRunner&) = delete;
  AsyncRunner& operator=(const AsyncRunner&) = delete;
  ~AsyncRunner();

  // False when no thread exists to run `task` and none could be started; `task` has then not run.
  bool spawn(std::function<void()> task);

 private:
  void work() noexcept;

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

class Dispatcher {
 public:
  // `app` is the shell's application handle, handed to adapters that need dialogs or events.
  Dispatcher(commands::AppState& state, std::shared_ptr<AppHandle> app);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;
  // Waits for asynchronous calls still running.
  ~Dispatcher();

  // How a known command runs; none for any other name (matched byte for byte).
  static std::optional<Mode> mode_of(std::string_view name);
  // The set of threads that runs a known asynchronous command.
  static std::optional<Lane> lane_of(std::string_view name);
  // Every known command name, in table order.
  static const std::vector<std::string_view>& command_names();

  // Installs the adapter of a known command, replacing an earlier one. False for an unknown name.
  bool register_handler(std::string_view name, Handler handler);

  // The shell's entry. Unknown name: returns false and leaves the invocation untouched (the shell
  // rejects it with "Command {} not found"). Otherwise the call is answered before returning
  // (synchronous commands) or by its own task (asynchronous ones), and true is returned.
  bool handle(Invocation& invocation);

  // handle() plus the shell's answer to an unknown name. `args` is the JSON text of the
  // arguments as the page sent them.
  void invoke(std::string name, std::string args, Answer::Sink sink);

 private:
  Handler handler_for(std::string_view name) const;
  static void run(const Handler& handler, Invocation& invocation, commands::AppState& state,
                  const std::shared_ptr<AppHandle>& app) noexcept;

  commands::AppState& state_;
  std::shared_ptr<AppHandle> app_;
  mutable std::shared_mutex handlers_mutex_;
  std::unordered_map<std::string_view, Handler> handlers_;
  // By Lane. Destroyed first, so that calls still queued find the handlers and the state.
  std::array<std::unique_ptr<AsyncRunner>, kLaneCount> runners_;
};

// The shell's text for an unknown command.
std::string not_found_text(std::string_view name);

// A successful answer carrying a record (or a JSON value) in its JSON form, or the failure.
template <class T>
Reply to_reply(const Result<T, commands::ApiError>& result) {
  if (!result) return ledger_core::make_unexpected(Rejection(result.error()));
  return JsonText::record(*result);
}

// ---- templates ---------------------------------------------------------------------------

template <class T>
Result<T, Rejection> Call::arg(std::string_view key) const {
  const nlohmann::json* value = find(key);
  if constexpr (IsOptional<T>::value) {
    if (value == nullptr || value->is_null()) return T{};
    auto decoded = ledger_core::json::decode<typename T::value_type>(*value);
    if (!decoded) return ledger_core::make_unexpected(invalid(key, decoded.error().text()));
    return T{std::move(*decoded)};
  } else {
    if (value == nullptr) {
      return ledger_core::make_unexpected(invalid(
          key, "command " + std::string(name_) + " missing required key " + std::string(key)));
    }
    auto decoded = ledger_core::json::decode<T>(*value);
    if (!decoded) return ledger_core::make_unexpected(invalid(key, decoded.error().text()));
    return std::move(*decoded);
  }
}

template <class... T>
Result<std::tuple<T...>, Rejection> Call::read(
    const std::array<std::string_view, sizeof...(T)>& keys) const {
  std::tuple<std::optional<T>...> slots;
  std::optional<Rejection> failure;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
      if (failure) return;
      using Arg = std::tuple_element_t<J, std::tuple<T...>>;
      auto value = arg<Arg>(keys[J]);
      if (!value) {
        failure = std::move(value.error());
        return;
      }
      std::get<J>(slots).emplace(std::move(*value));
    };
    (one(std::integral_constant<std::size_t, I>{}), ...);
  }
  (std::index_sequence_for<T...>{});
  if (failure) return ledger_core::make_unexpected(std::move(*failure));
  return std::apply([](auto&... s) { return std::tuple<T...>(std::move(*s)...); }, slots);
}

}  // namespace corvane_app_lib::dispatch
