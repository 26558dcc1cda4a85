#pragma once

// The engine thread's state: one QuickJS runtime and context for all headless plugins, the
// interrupt handler that enforces deadlines, the natives and the prelude. Created, used and
// destroyed on the engine thread only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

class Engine {
 public:
  // Runtime, context, interrupt handler, the ten natives, then the prelude; the first failure is
  // the text of the failed step. Once `stop` is set, running script code is interrupted at once,
  // whatever its deadline.
  static ledger_core::Result<std::unique_ptr<Engine>, std::string> create(
      std::filesystem::path root, BusRunner bus, std::shared_ptr<PendingRegistrations> pending,
      std::shared_ptr<const std::atomic<bool>> stop);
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
  // Runs a registered command through the prelude's dispatcher; the handler's result as JSON text.
  ledger_core::Result<std::string, std::string> execute(std::string_view command_id,
                                                        std::string_view input_json,
                                                        std::optional<std::uint64_t> job_id,
                                                        Clock::time_point deadline);

  HostFunctions& host() { return host_; }
  // The runtime is being stopped: nobody waits for what runs now.
  bool stopping() const { return stop_->load(); }
  // Running script code must stop now: the runtime is being stopped or the deadline has passed.
  bool interrupted();

 private:
  Engine(std::filesystem::path root, BusRunner bus, std::shared_ptr<PendingRegistrations> pending,
         std::shared_ptr<const std::atomic<bool>> stop);

  HostFunctions host_;
  std::shared_ptr<const std::atomic<bool>> stop_;
  JSRuntime* runtime_ = nullptr;
  JSContext* context_ = nullptr;
  std::mutex deadline_mutex_;
  std::optional<Clock::time_point> deadline_;

  friend int interrupt_handler(JSRuntime*, void*);
};

}  // namespace ostrel::headless
