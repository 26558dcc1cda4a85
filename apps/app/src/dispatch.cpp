/*
 * Routes a named command from the page to its handler and sees to its answer. Dispatcher::invoke
 * bundles name, argument text and sink into an Invocation; handle finds the name in kCommands and
 * runs a synchronous command on the calling thread or queues an asynchronous one on its lane's
 * AsyncRunner. run parses the arguments, calls the handler with a Call and turns errors and
 * exceptions into a Rejection, which deliver passes to the Answer. An Answer destroyed unanswered
 * rejects by itself, so a dropped task still gets a reply.
 */
#include "corvane_app_lib/dispatch.h"

#include <cassert>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "ledger_core/json/reader.h"
#include "ledger_core/json/writer.h"
#include "ledger_core/unicode.h"

namespace corvane_app_lib::dispatch {

namespace {

// The names are views of string literals, so they stay valid for the whole run; command_names
// relies on that when it hands them out.
struct CommandEntry {
  std::string_view name;
  Mode mode;
  Lane lane;  // for an asynchronous command
};

// Every command the front end may invoke, with how it runs.
constexpr CommandEntry kCommands[] = {
    {"load_ledger", Mode::Async, Lane::Host},
    {"init_ledger", Mode::Async, Lane::Host},
    {"accounts", Mode::Async, Lane::Host},
    {"balance", Mode::Async, Lane::Host},
    {"entries", Mode::Async, Lane::Host},
    {"preview_calibration", Mode::Async, Lane::Host},
    {"calibrate", Mode::Async, Lane::Host},
    {"capabilities", Mode::Async, Lane::Host},
    {"create_account", Mode::Async, Lane::Host},
    {"update_account", Mode::Async, Lane::Host},
    {"rename_account", Mode::Async, Lane::Host},
    {"close_account", Mode::Async, Lane::Host},
    {"reopen_account", Mode::Async, Lane::Host},
    {"add_entry", Mode::Async, Lane::Host},
    {"remove_pad", Mode::Async, Lane::Host},
    {"execute_command", Mode::Async, Lane::Host},
    {"plugin_file_read", Mode::Async, Lane::Host},
    {"plugin_file_write", Mode::Async, Lane::Host},
    {"plugin_file_delete", Mode::Async, Lane::Host},
    {"plugin_file_rename", Mode::Async, Lane::Host},
    {"pick_ledger_dir", Mode::Async, Lane::Dialog},
    {"plugin_import_dialog", Mode::Async, Lane::Dialog},
    {"plugin_update_dialog", Mode::Async, Lane::Dialog},
    {"parser_register", Mode::Async, Lane::Host},
    {"parser_unregister", Mode::Async, Lane::Host},
    {"parser_enable", Mode::Async, Lane::Host},
    {"parser_disable", Mode::Async, Lane::Host},
    {"parser_status", Mode::Async, Lane::Host},
    {"plugin_register_commands", Mode::Async, Lane::Host},
    {"plugin_unregister_commands", Mode::Async, Lane::Host},
    {"job_progress", Mode::Async, Lane::Host},
    {"plugin_command_result", Mode::Async, Lane::Reply},
    {"approval_result", Mode::Async, Lane::Reply},
    {"plugin_parser_result", Mode::Async, Lane::Reply},
    {"plugin_audit", Mode::Async, Lane::Local},
    {"plugin_export_dialog", Mode::Sync, Lane::Local},
    {"ui_pick_file", Mode::Sync, Lane::Local},
    {"ui_save_file", Mode::Sync, Lane::Local},
    {"ui_read_picked", Mode::Sync, Lane::Local},
    {"ui_write_picked", Mode::Sync, Lane::Local},
    {"ui_open_external", Mode::Sync, Lane::Local},
    {"secret_get", Mode::Sync, Lane::Local},
    {"secret_set", Mode::Sync, Lane::Local},
    {"secret_delete", Mode::Sync, Lane::Local},
    {"jobs_watch", Mode::Sync, Lane::Local},
    {"jobs_schedule", Mode::Async, Lane::Local},
    {"jobs_list", Mode::Async, Lane::Local},
    {"jobs_cancel", Mode::Async, Lane::Local},
    {"host_log", Mode::Async, Lane::Local},
    {"snippets_state", Mode::Async, Lane::Local},
    {"snippet_set_enabled", Mode::Async, Lane::Local},
    {"snippets_open_folder", Mode::Async, Lane::Local},
    {"ui_state_load", Mode::Async, Lane::Local},
    {"ui_state_save", Mode::Async, Lane::Local},
    {"ui_state_set_card_order", Mode::Async, Lane::Local},
    {"ui_state_set_view_options", Mode::Async, Lane::Local},
    {"plugin_settings_load", Mode::Async, Lane::Local},
    {"plugin_settings_save", Mode::Async, Lane::Local},
    {"plugin_data_load", Mode::Async, Lane::Local},
    {"plugin_data_save", Mode::Async, Lane::Local},
    {"plugin_script", Mode::Async, Lane::Local},
    {"plugins_state", Mode::Async, Lane::Local},
    {"plugins_set_enabled", Mode::Async, Lane::Local},
    {"plugin_set_enabled", Mode::Async, Lane::Local},
};

// The result points into the static table and stays valid. Names must match exactly; nullptr means
// the command is unknown.
const CommandEntry* find_command(std::string_view name) {
  for (const auto& entry : kCommands) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// Threads per lane.
// Calls take their turn at the host's lock anyway; a few keep the next turns ready.
constexpr std::size_t kHostLaneThreads = 4;
// Each waits for a host that waits for the page; a window rarely has more answers pending at once.
constexpr std::size_t kReplyLaneThreads = 4;
// A dialog holds its thread while open and the user answers one at a time; the second runs
// another call meanwhile.
constexpr std::size_t kDialogLaneThreads = 2;
// Small files of the application's own; more threads would only wait for the same disk.
constexpr std::size_t kLocalLaneThreads = 4;
// The order must follow the values of Lane, since handle picks a runner by that value. A missing
// entry would be zero, giving a lane that queues its calls but never gets a thread.
constexpr std::size_t kLaneThreads[kLaneCount] = {
    kHostLaneThreads,
    kReplyLaneThreads,
    kDialogLaneThreads,
    kLocalLaneThreads,
};

// Used when an Answer is destroyed with its sink unused, and as the starting reply in run.
commands::ApiError unanswered() { return commands::ApiError::internal("命令没有应答"); }

// The arguments as a JSON value, read like every other JSON from outside: a text nested deeper
// than the reader takes is refused here, before anything converts or copies it.
Result<nlohmann::json, commands::ApiError> read_arguments(std::string_view text) {
  // A parse error comes back as a value and becomes invalid_argument, so the caller can tell bad
  // arguments from a failed handler.
  auto value = ledger_core::json::parse(text);
  if (!value) {
    return ledger_core::make_unexpected(
        commands::ApiError::make("invalid_argument", "无法读取命令参数：" + value.error().text()));
  }
  return std::move(*value);
}

// The adapter of a command whose service this build does not have yet.
Reply not_available(Call& call) {
  return ledger_core::make_unexpected(Rejection(
      commands::ApiError{"not_available", "该功能尚不可用：" + std::string(call.name())}));
}

}  // namespace

// ---- Answer -------------------------------------------------------------------------------

Answer::Answer(Sink sink) : sink_(std::move(sink)) {}

// The exchange leaves the source without a sink, so its destructor does not answer a call that now
// belongs to the new object.
Answer::Answer(Answer&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}

Answer::~Answer() {
  if (sink_) give(ledger_core::make_unexpected(Rejection(unanswered()).take()));
}

void Answer::resolve(std::string text) { give(std::move(text)); }

void Answer::reject(std::string text) { give(ledger_core::make_unexpected(std::move(text))); }

void Answer::give(Outcome outcome) {
  assert(sink_ && "a webview call was answered twice");
  // Where assertions are compiled out, a second answer is silently dropped and the first one
  // stands.
  if (!sink_) return;
  // The sink is taken out before it is called, so neither an exception from it nor a nested call
  // can lead to a second answer. Exceptions end here because give also runs from the destructor.
  Sink sink = std::exchange(sink_, nullptr);
  try {
    sink(std::move(outcome));
  } catch (...) {
    // The shell could not deliver the answer; nothing more can be done for this call.
  }
}

// ---- answers ------------------------------------------------------------------------------

JsonText::JsonText(const nlohmann::json& value) : text_(ledger_core::json::to_text(value)) {}

Rejection::Rejection(const commands::ApiError& error)
    : text_(ledger_core::json::to_text(error.to_json())) {}

// For rejections whose content is a plain JSON string instead of an ApiError's object with code
// and message.
Rejection Rejection::shell_text(std::string_view text) {
  std::string out;
  ledger_core::json::append_string(out, text);
  return Rejection(std::move(out));
}

namespace {

// The page takes only UTF-8. An answer that is not is refused with the reason, as an encoder
// would refuse it; a rejection keeps its content with the bad bytes replaced.
void deliver(Answer& answer, Reply reply) {
  if (reply) {
    std::string text = reply->take();
    if (auto bad = ledger_core::json::utf8_error(text)) {
      answer.reject(Rejection::shell_text(*bad).take());
      return;
    }
    answer.resolve(std::move(text));
    return;
  }
  std::string text = reply.error().take();
  // Rewritten only when the check finds a bad sequence; valid text goes out unchanged.
  if (ledger_core::json::utf8_error(text)) text = ledger_core::unicode::to_utf8_lossy(text);
  answer.reject(std::move(text));
}

}  // namespace

// ---- Call ---------------------------------------------------------------------------------

const nlohmann::json* Call::find(std::string_view key) const {
  // Arguments that are valid JSON but not an object, such as [] or null, count as having no keys.
  // A key that is present with the value null still gives a pointer, so callers can tell it from a
  // missing key.
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

// Key "account", command "balance" and reason "missing" give: invalid args `account` for command
// `balance`: missing.
Rejection Call::invalid(std::string_view key, std::string reason) const {
  return Rejection::shell_text("invalid args `" + std::string(key) + "` for command `" +
                               std::string(name_) + "`: " + reason);
}

// ---- AsyncRunner --------------------------------------------------------------------------

AsyncRunner::~AsyncRunner() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so that a worker cannot miss it between testing its condition and going
    // to sleep.
    stopping_ = true;
  }
  wake_.notify_all();
  // Workers leave only when the queue is empty, so this waits for queued tasks to run, not just
  // for those in progress.
  for (auto& t : threads_) t.join();
}

bool AsyncRunner::spawn(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back(std::move(task));
  // A notified worker counts as idle until it gets the mutex, so a test for idle_ == 0 would start
  // too few threads. With one idle worker, the first task gives 1 > 1 and starts none; a second
  // one queued before it wakes gives 2 > 1 and starts a thread, up to max_threads_.
  if (queue_.size() > idle_ && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // The threads already there take the call in their turn; without any it cannot run.
      if (threads_.empty()) {
        // The mutex has been held since the push, so the last element is the task just added.
        // Removing it destroys what it owns.
        queue_.pop_back();
        return false;
      }
    }
  }
  wake_.notify_one();
  return true;
}

void AsyncRunner::work() noexcept {
  for (;;) {
    // Declared inside the loop so that a finished task, with its captures, is destroyed before the
    // worker waits again.
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ++idle_;
      // The condition covers spurious wakeups and also lets a worker skip the wait when tasks are
      // already queued.
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;  // stopping, and nothing is left to run
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      // Runs without the mutex, so other workers and spawn can go on. Exceptions must stop here:
      // work is noexcept, and one that escaped would end the process.
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tarnwick: a command task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "tarnwick: a command task failed\n");
    }
  }
}

// ---- Dispatcher ---------------------------------------------------------------------------

Dispatcher::Dispatcher(commands::AppState& state, std::shared_ptr<AppHandle> app)
    : state_(state), app_(std::move(app)) {
  for (std::size_t i = 0; i < kLaneCount; ++i) {
    runners_[i] = std::make_unique<AsyncRunner>(kLaneThreads[i]);
  }
}

// Destroying the runners waits for their queued tasks, which still use this dispatcher and the
// AppState it refers to. The state must therefore outlive the dispatcher.
Dispatcher::~Dispatcher() = default;

std::optional<Mode> Dispatcher::mode_of(std::string_view name) {
  const CommandEntry* entry = find_command(name);
  if (entry == nullptr) return std::nullopt;
  return entry->mode;
}

std::optional<Lane> Dispatcher::lane_of(std::string_view name) {
  const CommandEntry* entry = find_command(name);
  // A synchronous command gives nullopt just like an unknown one, as its lane in the table is not
  // used.
  if (entry == nullptr || entry->mode != Mode::Async) return std::nullopt;
  return entry->lane;
}

const std::vector<std::string_view>& Dispatcher::command_names() {
  // Built on the first call; C++ makes that initialization safe when several threads arrive at
  // once.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& entry : kCommands) out.push_back(entry.name);
    return out;
  }();
  return names;
}

bool Dispatcher::register_handler(std::string_view name, Handler handler) {
  const CommandEntry* entry = find_command(name);
  // An empty handler is refused here, so a stored one can be called without a test.
  if (entry == nullptr || !handler) return false;
  std::unique_lock lock(handlers_mutex_);
  // Registering a name again replaces its handler; calls already queued keep the copy they took.
  handlers_[entry->name] = std::move(handler);
  return true;
}

Handler Dispatcher::handler_for(std::string_view name) const {
  std::shared_lock lock(handlers_mutex_);
  auto it = handlers_.find(name);
  // A command that is in the table but has no handler gets not_available, which differs from the
  // "not found" answer for unknown names.
  if (it == handlers_.end()) return Handler(not_available);
  // Returned as a copy, so the handler runs after the lock is released and a slow command does not
  // block registration.
  return it->second;
}

void Dispatcher::run(const Handler& handler, Invocation& invocation, commands::AppState& state,
                     const std::shared_ptr<AppHandle>& app) noexcept {
  Reply reply = ledger_core::make_unexpected(Rejection(unanswered()));
  try {
    auto args = read_arguments(invocation.args);
    if (!args) {
      reply = ledger_core::make_unexpected(Rejection(args.error()));
    } else {
      Call call(invocation.name, *args, state, app);
      // An exception from the handler becomes an internal_error below, so the page gets a reply
      // and the worker thread carries on.
      reply = handler(call);
    }
  } catch (const std::exception& e) {
    reply = ledger_core::make_unexpected(
        Rejection(commands::ApiError::internal("命令执行失败：" + std::string(e.what()))));
  } catch (...) {
    reply = ledger_core::make_unexpected(Rejection(commands::ApiError::internal("命令执行失败")));
  }
  deliver(invocation.answer, std::move(reply));
}

// False means an unknown name, with the invocation left untouched so that invoke can still reject
// it. After true it has been answered or moved into a task.
bool Dispatcher::handle(Invocation& invocation) {
  const CommandEntry* entry = find_command(invocation.name);
  if (entry == nullptr) return false;
  Handler handler = handler_for(entry->name);
  if (entry->mode == Mode::Sync) {
    // The answer is delivered before handle returns, so a slow synchronous command holds up the
    // calling thread.
    run(handler, invocation, state_, app_);
    return true;
  }
  // std::function needs a callable that can be copied, but an Invocation holds a move-only Answer;
  // the shared_ptr makes the lambda copyable while the Answer stays single.
  auto task = [this, handler = std::move(handler),
               call = std::make_shared<Invocation>(std::move(invocation))]() mutable {
    run(handler, *call, state_, app_);
  };
  if (!runners_[static_cast<std::size_t>(entry->lane)]->spawn(std::move(task))) {
    // The task was dropped unrun; its invocation answers through the Answer's own destructor
    // with an internal error.
  }
  return true;
}

void Dispatcher::invoke(std::string name, std::string args, Answer::Sink sink) {
  Invocation invocation{std::move(name), std::move(args), Answer(std::move(sink))};
  if (!handle(invocation)) {
    // The name is echoed back to the page, so bytes that are not valid UTF-8 are replaced before
    // the text is encoded.
    invocation.answer.reject(
        Rejection::shell_text(ledger_core::unicode::to_utf8_lossy(not_found_text(invocation.name)))
            .take());
  }
}

std::string not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

}  // namespace corvane_app_lib::dispatch
