/*
 * Connects the command dispatcher to the desktop window and runs the program until that window
 * closes. The application state and dispatcher are built first, around a handle that is still
 * empty. The shell's setup hook then fills the handle and starts the services, after which calls
 * from the page go through the invoke hook to the dispatcher and come back through the answer
 * callback. The handle is shared between threads, so a mutex guards it.
 */
#include "corvane_app_lib/run.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "corvane_app_lib/app.h"
#include "corvane_app_lib/commands.h"
#include "corvane_app_lib/dispatch.h"

namespace corvane_app_lib {

namespace {

// Follows the link to the running executable, so the result depends on neither the working
// directory nor argv[0]. If the link cannot be read, the current directory stands in.
std::filesystem::path program_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path(ec) : exe.parent_path();
}

// A handle that forwards to the shell's once the setup hook has supplied it. The dispatcher is
// built before the window exists and is handed this one.
class DeferredHandle : public AppHandle {
 public:
  void set(std::shared_ptr<AppHandle> inner) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first handle stays; later calls change nothing.
    if (!inner_) inner_ = std::move(inner);
  }
  bool emit(std::string_view event, const nlohmann::json& payload) override {
    // get() copies the pointer under the lock and the call runs after its release, so a dialog
    // waiting for the user never blocks other threads on mutex_. Before setup, the event is
    // dropped and the result is false.
    auto h = get();
    return h && h->emit(event, payload);
  }
  bool run_on_main_thread(std::function<void()> task) override {
    auto h = get();
    return h && h->run_on_main_thread(std::move(task));
  }
  DialogChoice pick_folder(const DialogRequest& r) override {
    auto h = get();
    return h ? h->pick_folder(r) : unavailable();
  }
  DialogChoice pick_file(const DialogRequest& r) override {
    auto h = get();
    return h ? h->pick_file(r) : unavailable();
  }
  DialogChoice save_file(const DialogRequest& r) override {
    auto h = get();
    return h ? h->save_file(r) : unavailable();
  }

 private:
  static DialogChoice unavailable() {
    return ledger_core::make_unexpected(std::string("the window is not ready"));
  }
  std::shared_ptr<AppHandle> get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return inner_;
  }
  std::mutex mutex_;
  std::shared_ptr<AppHandle> inner_;
};

}  // namespace

// Only title_changed and answered are taken from `watch`; its setup, invoke and exit hooks are
// ignored. Blocks until the window has closed, and returns false if no display could be opened.
bool run_with(const shell::AppConfig& config, const shell::PageSource& page, shell::Hooks watch) {
  // Lives until the process ends: threads that are never joined (events, scheduler, workers) may
  // still reach it.
  auto* state = new commands::AppState();
  auto handle = std::make_shared<DeferredHandle>();
  auto* dispatcher = new dispatch::Dispatcher(*state, handle);
  register_all_adapters(*dispatcher);

  shell::Hooks hooks;
  hooks.setup = [state, handle](std::shared_ptr<AppHandle> app) {
    handle->set(app);
    state->set_app_handle(handle);
    // Comes last, so that the services start with a handle that already reaches the window.
    start_services(*state);
  };
  hooks.invoke = [dispatcher](std::string name, std::string args,
                              std::function<void(bool, std::string)> answer) {
    dispatcher->invoke(std::move(name), std::move(args),
                       [answer = std::move(answer)](dispatch::Outcome outcome) {
                         if (outcome) {
                           answer(true, std::move(*outcome));
                         } else {
                           answer(false, std::move(outcome.error()));
                         }
                       });
  };
  hooks.exit = [state] { state->release_host(); };
  hooks.title_changed = std::move(watch.title_changed);
  hooks.answered = std::move(watch.answered);
  return shell::run_window(config, page, std::move(hooks));
}

void run() {
  std::signal(SIGPIPE, SIG_IGN);
  const auto& config = shell::embedded_config();
  const bool shown = run_with(config, shell::resolve_page(config, program_dir()));
  if (!shown) {
    std::fprintf(stderr, "failed to build Tarnwick: %s\n", shell::no_display_text().c_str());
    std::fflush(nullptr);
    _exit(1);
  }
  // Threads that were never joined end with the process; no static destructor may race them.
  std::fflush(nullptr);
  // _exit does not flush stdio buffers, hence the explicit fflush before it.
  _exit(0);
}

}  // namespace corvane_app_lib
