#pragma once

// The engine thread's state: one QuickJS runtime and context for all headless plugins, the
// interrupt handler that enforces deadlines, the natives and the prelude. Created, used and
// destroyed on the engine thread only.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "ledger_core/result.h"
#include "ostrel/headless/host_functions.h"

struct JSRuntime;
struct JSContext;

namespace ostrel::headless {

using Clock = std::chrono::steady_clock;

// The most memory the engine may hold for all plugins together. Without it one plugin filling a
// Map or an array would take the host's memory until the system killed the process; at the limit
// the allocation fails with the engine's out-of-memory error, which fails that plugin's command
// or activation only. It leaves room for a plugin that holds the answers of a large ledger
// (every entry of a hundred thousand transactions, parsed) several times over.
inline constexpr std::size_t kEngineMemoryLimit = std::size_t{1} << 30;

// When running script code must stop: the runtime is being stopped, or the deadline of what runs
// has passed. Shared by the runtime's handle (which stops it), the engine thread (which sets the
// deadlines) and the engine's watchdog, which asks the engine to look at once whenever script code
// must stop: the engine's own polling alone would notice only every so many steps of script code.
class Interruption {
 public:
  // Any thread: from now on running script code stops, and none runs again.
  void stop();
  bool stopping() const { return stop_.load(); }
  // The instant at and after which running script code is interrupted; none: no limit.
  void set_deadline(std::optional<Clock::time_point> deadline);
  // Whether running script code must stop now.
  bool due() const;
  // The watchdog's loop, until `finish`: calls `poke` once script code must stop, and again
  // every 100 ms while it still must (the engine may have gone on past the first request).
  void watch(const std::function<void()>& poke);
  void finish();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> stop_{false};
  std::optional<Clock::time_point> deadline_;
  bool finished_ = false;
};

class Engine {
 public:
  // Runtime, context, interrupt handler and its watchdog thread, the ten natives, then the
  // prelude; the first failure is the text of the failed step.
  static ledger_core::Result<std::unique_ptr<Engine>, std::string> create(
      std::filesystem::path root, BusRunner bus, std::shared_ptr<PendingRegistrations> pending,
      std::shared_ptr<Interruption> interruption,
      std::shared_ptr<ledger_core::store::Store> store = nullptr);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Sets or clears the instant after which running script code is interrupted.
  void set_deadline(std::optional<Clock::time_point> deadline);

  // Declares main.js as the module "plugin:<id>", evaluates it, and runs its "activate" export
  // with the plugin's context object, all before `deadline`.
  ledger_core::Result<void, std::string> activate_plugin(std::string_view plugin_id,
                                                         const std::string& source,
                                                         Clock::time_point deadline);

  // A failed command: the code and message of its error.
  struct Failure {
    std::string code;
    std::string message;
  };
  // Runs a registered command through the prelude's dispatcher; the handler's result as JSON text,
  // at most `kResultLimit` bytes.
  ledger_core::Result<std::string, Failure> execute(std::string_view command_id,
                                                    std::string_view input_json,
                                                    std::optional<std::uint64_t> job_id,
                                                    Clock::time_point deadline);

  // The jobs that the code just run left queued: they run on as the same plugin until none is left
  // or its deadline passes, and what is left then is stopped before it does anything, so that no
  // code of one plugin ever runs during another's load or command. False when the queue would not
  // empty: the engine cannot be used any more.
  bool settle();

  // Loading has ended: plugin scripts cannot read the natives any more.
  void end_loading() { loading_ = false; }

  HostFunctions& host() { return host_; }
  // The runtime is being stopped: nobody waits for what runs now.
  bool stopping() const { return interruption_->stopping(); }
  // Running script code must stop now: the runtime is being stopped, the deadline has passed, or
  // left-over jobs are being cut off.
  bool interrupted() const { return draining_ || interruption_->due(); }

 private:
  Engine(std::filesystem::path root, BusRunner bus, std::shared_ptr<PendingRegistrations> pending,
         std::shared_ptr<Interruption> interruption,
         std::shared_ptr<ledger_core::store::Store> store);
  ledger_core::Result<void, std::string> install_host_functions();

  HostFunctions host_;
  std::shared_ptr<Interruption> interruption_;
  JSRuntime* runtime_ = nullptr;
  JSContext* context_ = nullptr;
  std::thread watchdog_;
  bool loading_ = true;
  bool draining_ = false;
  // The natives, and the prelude's own functions that the engine calls (never read from the
  // global object, where plugin code could have put something else). Owned values of the engine.
  struct Values;
  std::unique_ptr<Values> values_;

  friend struct NativeAccess;
};

}  // namespace ostrel::headless
