#pragma once

// The engine thread's state: one QuickJS runtime for all headless plugins with the interrupt
// handler that enforces deadlines, and in it one context per plugin, each with its own global
// object and built-ins, the natives bound to that plugin and the prelude. Created, used and
// destroyed on the engine thread only.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
  // Runtime, interrupt handler and its watchdog thread; the first failure is the text of the
  // failed step. Each plugin's context is made when it loads.
  static ledger_core::Result<std::unique_ptr<Engine>, std::string> create(
      std::filesystem::path root, BusRunner bus, std::shared_ptr<PendingRegistrations> pending,
      std::shared_ptr<Interruption> interruption,
      std::shared_ptr<ledger_core::store::Store> store = nullptr);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Sets or clears the instant after which running script code is interrupted.
  void set_deadline(std::optional<Clock::time_point> deadline);

  // Makes the plugin's context (its natives and the prelude), declares main.js there as the
  // module "plugin:<id>", evaluates it, and runs its "activate" export with the plugin's context
  // object, all before `deadline`. The plugin's registrations are taken only meanwhile. A plugin
  // that fails is closed: none of its code runs again, finalizers and queued jobs included.
  ledger_core::Result<void, std::string> activate_plugin(std::string_view plugin_id,
                                                         const std::string& source,
                                                         Clock::time_point deadline);

  // A failed command: the code and message of its error.
  struct Failure {
    std::string code;
    std::string message;
  };
  // Runs a registered command of an activated plugin through its prelude's dispatcher; the
  // handler's result as JSON text, at most `kResultLimit` bytes.
  ledger_core::Result<std::string, Failure> execute(std::string_view plugin_id,
                                                    std::string_view command_id,
                                                    std::string_view input_json,
                                                    std::optional<std::uint64_t> job_id,
                                                    Clock::time_point deadline);

  // The jobs that the code just run left queued: they run on until none is left or the deadline
  // passes, and what is left then is stopped before it does anything, so that no code left
  // behind by one load or command holds up the next. False when the queue would not empty: the
  // engine cannot be used any more.
  bool settle();

  HostFunctions& host() { return host_; }
  // The runtime is being stopped: nobody waits for what runs now.
  bool stopping() const { return interruption_->stopping(); }
  // Running script code must stop now: the runtime is being stopped, the deadline has passed, or
  // left-over jobs are being cut off.
  bool interrupted() const { return draining_ || interruption_->due(); }

  // One plugin's context; defined where the engine is.
  struct Plugin;

 private:
  Engine(std::filesystem::path root, BusRunner bus, std::shared_ptr<PendingRegistrations> pending,
         std::shared_ptr<Interruption> interruption,
         std::shared_ptr<ledger_core::store::Store> store);
  // The plugin's context with its natives and prelude, or the text of the failed step.
  ledger_core::Result<std::unique_ptr<Plugin>, std::string> make_plugin(std::string_view id);
  ledger_core::Result<void, std::string> run_module(Plugin& plugin, const std::string& source,
                                                    Clock::time_point deadline);

  HostFunctions host_;
  std::shared_ptr<Interruption> interruption_;
  JSRuntime* runtime_ = nullptr;
  std::thread watchdog_;
  bool draining_ = false;
  // The activated plugins by id, and the contexts of those that failed: closed, they are kept
  // until the engine ends only because freeing a context while the engine may still queue work
  // for it (a finalization callback) is not safe.
  std::map<std::string, std::unique_ptr<Plugin>, std::less<>> plugins_;
  std::vector<std::unique_ptr<Plugin>> closed_;
};

}  // namespace ostrel::headless
