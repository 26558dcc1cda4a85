#pragma once

// The headless plugin runtime: every headless plugin of a ledger loaded into one embedded
// JavaScript engine on its own thread "ledger-headless", each plugin in a context of its own. The handle is immutable once started
// and shared between the host server's slot and every command in flight; dropping the last
// reference stops the engine thread, interrupting any script code it still runs.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ledger_commands/context.h"
#include "ledger_commands/descriptor.h"
#include "ledger_commands/response.h"
#include "ledger_core/result.h"
#include "ostrel/headless/channel.h"
#include "ostrel/headless/host_functions.h"

namespace ostrel::headless {

// A loaded command: its descriptor as registered (after the registration checks) and the id of
// the plugin during whose activation it was registered.
struct HeadlessCommand {
  ledger_commands::descriptor::CommandDescriptor descriptor;
  std::string plugin_id;
};

using CommandTable = std::map<std::string, HeadlessCommand, std::less<>>;

// One message to the engine thread.
struct ExecuteRequest {
  std::string id;
  nlohmann::json input;
  std::optional<std::uint64_t> job_id;
  Channel<ledger_commands::bus::CommandResponse>::Sender reply;
};
struct ShutdownRequest {};
using Request = std::variant<ExecuteRequest, ShutdownRequest>;

// The time limits of the runtime.
struct RuntimeLimits {
  // start's wait for the engine's set-up, and then again for each plugin's load to end
  std::chrono::milliseconds ready{15000};
  std::chrono::milliseconds activation{10000};  // each plugin's module and activate
  std::chrono::milliseconds command{30000};     // each command inside the engine
  std::chrono::milliseconds caller{35000};      // execute's wait for the answer
  // start's wait for the engine thread of an earlier runtime (of the same gate) to end
  std::chrono::milliseconds stopping{5000};
};

// The default limits with the activation and command deadlines shortened to `deadline` (never
// lengthened), and the waits for them shortened alike: 5 s beyond each deadline.
RuntimeLimits limits_within(std::chrono::milliseconds deadline);

// Lets one engine thread run at a time among the runtimes started through it: a start waits for
// the thread of an earlier runtime to end, so that a runtime that is still stopping never runs
// beside a new one.
class ThreadGate {
 public:
  // Takes the gate once it is free, waiting at most `limit`; false when it stayed taken.
  bool enter(std::chrono::milliseconds limit);
  void leave();

 private:
  std::mutex mutex_;
  std::condition_variable left_;
  bool taken_ = false;
};

class Interruption;

// The size limit of a plugin's main.js; that size itself is accepted.
inline constexpr std::size_t kScriptLimit = 5242880;

class HeadlessRuntime {
 public:
  // Starts the engine thread for `root`, loads the plugins and waits for the loading to finish,
  // as long as each plugin's load ends within `limits.ready` of the one before. With a gate, the
  // thread of an earlier runtime started through it must have ended first. Fails with
  // "无法启动 headless 运行时：{}", "headless 运行时启动超时" or the engine set-up's text. Plugin
  // failures do not fail the start: they are in errors(). With `store`, the plugins' data,
  // settings and log go through it (see HostFunctions).
  static ledger_core::Result<std::shared_ptr<HeadlessRuntime>, std::string> start(
      const std::filesystem::path& root, SharedBus bus, RuntimeLimits limits = {},
      std::shared_ptr<ThreadGate> gate = nullptr,
      std::shared_ptr<ledger_core::store::Store> store = nullptr);
  // The same with the runner that plugin code's ledger calls go through.
  static ledger_core::Result<std::shared_ptr<HeadlessRuntime>, std::string> start(
      const std::filesystem::path& root, BusRunner bus, RuntimeLimits limits = {},
      std::shared_ptr<ThreadGate> gate = nullptr,
      std::shared_ptr<ledger_core::store::Store> store = nullptr);

  ~HeadlessRuntime();
  HeadlessRuntime(const HeadlessRuntime&) = delete;
  HeadlessRuntime& operator=(const HeadlessRuntime&) = delete;

  // Runs a loaded command on the engine thread and waits for its answer; every failure is inside
  // the response ("command_unavailable" when the engine thread has ended, "plugin_error" when the
  // handler failed or no answer came in time).
  ledger_commands::bus::CommandResponse execute(std::string_view id, nlohmann::json input,
                                                std::optional<std::uint64_t> job_id) const;

  std::optional<ledger_commands::descriptor::CommandDescriptor> descriptor(
      std::string_view id) const;
  std::optional<std::string> plugin_id(std::string_view id) const;
  // Copies of the descriptors of every loaded command whose scopes the caller all holds, in id
  // order; a command without scopes is always listed.
  std::vector<ledger_commands::descriptor::CommandDescriptor> visible_to(
      const ledger_commands::context::CommandContext& caller) const;

  const std::vector<std::string>& errors() const { return errors_; }
  const CommandTable& commands() const { return commands_; }

 private:
  HeadlessRuntime(Channel<Request>::Sender sender, std::vector<std::string> errors,
                  CommandTable commands, RuntimeLimits limits,
                  std::shared_ptr<Interruption> interruption);

  Channel<Request>::Sender sender_;
  std::vector<std::string> errors_;
  CommandTable commands_;
  RuntimeLimits limits_;
  // Shared with the engine thread: stopped when the last handle is dropped.
  std::shared_ptr<Interruption> interruption_;
};

}  // namespace ostrel::headless
