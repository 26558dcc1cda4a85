#pragma once

// The one shared record of a running host and the operations on it: command execution with the
// caller's rights, approvals of outside writes, the audit trail, host status and capabilities,
// and the ties of the attached user interface. Every member has its own lock; none is held
// across a wait or across another member's lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ledger_commands/bus.h"
#include "ledger_commands/context.h"
#include "ledger_commands/descriptor.h"
#include "ledger_commands/dto/results.h"
#include "ledger_commands/response.h"
#include "ledger_core/assets/ledger_assets.h"
#include "ledger_core/result.h"
#include "ledger_core/store/store.h"
#include "ostrel/headless/runtime.h"
#include "ostrel/lock.h"
#include "ostrel/parser/bridge.h"
#include "ostrel/plugin/registry.h"
#include "ostrel/protocol.h"
#include "ostrel/server/sync.h"

namespace ostrel::server {

using ledger_commands::bus::CommandResponse;
using ledger_commands::context::CommandContext;
using ledger_commands::descriptor::Scope;
using ledger_commands::error::CommandError;
using protocol::EventMessage;

// How long an outside client's write waits for the user's approval.
inline constexpr std::chrono::seconds kApprovalWait{20};
// How long a plugin command waits for the user interface's "plugin.result".
inline constexpr std::chrono::seconds kPluginCommandWait{30};
// The most job records kept; running ones are never removed.
inline constexpr std::size_t kJobRecordLimit = 128;

// The sending end of a connection's direct queue.
using EventSender = sync::QueueSender<EventMessage>;

// The attached user interface: the "ui" connection that subscribed last.
struct Invoker {
  std::uint64_t connection_id = 0;
  EventSender sender;
};

// The plugin parser installed in the bus.
struct ActiveParser {
  std::string id;
  std::string plugin_id;
  std::string version;
};

enum class JobStatus { Running, Completed, Failed, Cancelled };
std::string_view to_string(JobStatus status);

struct JobRecord {
  std::string command;
  JobStatus status = JobStatus::Running;
  std::optional<CommandResponse> result;
};

// Where the answer to one request or command goes. Copies share that one answer: the first
// call delivers it and later ones are ignored, so a failure path can always answer without
// knowing whether a wait already has. Any thread may answer.
class Reply {
 public:
  // Whether the answer may come as text (`CommandResponse::text`): only where it is sent as it is.
  enum class Form { Value, Text };

  Reply() = default;
  explicit Reply(std::function<void(CommandResponse)> deliver, Form form = Form::Value);
  void operator()(CommandResponse response) const;
  // Answers with the internal error for the exception being handled; see thrown_as_internal.
  void thrown(std::string_view where) const;
  Form form() const { return s_ ? s_->form : Form::Value; }

 private:
  struct Shared {
    std::atomic<bool> answered{false};
    std::function<void(CommandResponse)> deliver;
    Form form = Form::Value;
  };
  std::shared_ptr<Shared> s_;
};

// The internal error for the exception being handled, which is also written to the host's log
// (standard error) with `where`: the one place where something thrown becomes an answer. Call it
// only inside a catch block.
CommandError thrown_as_internal(std::string_view where);

// One command as a caller sent it.
struct CommandCall {
  std::string client;
  std::string command;
  nlohmann::json input;
  // As requested for execute; the effective confirmation for dispatch.
  bool confirmed = false;
  std::vector<Scope> hello_scopes;
  // The job that runs the command, none outside a job.
  std::optional<std::uint64_t> job;
};

class HostState : public std::enable_shared_from_this<HostState> {
 public:
  struct Init {
    std::filesystem::path root;
    std::filesystem::path state_dir;
    std::string endpoint;
    ledger_core::assets::LedgerAssets assets;
    std::shared_ptr<const ledger_core::store::StoreProvider> store_provider;
    ledger_commands::bus::CommandBus bus;
    std::optional<std::string> configured_parser;
    // The lock on the ledger folder, when it could be taken at start-up.
    std::optional<lock::HostLock> folder_lock = std::nullopt;
    // The headless runtime's time limits.
    headless::RuntimeLimits headless_limits = {};
  };
  // The bus and `store_provider` open stores only for the folder of `assets`: a root that the
  // store resolves to any other folder is refused.
  explicit HostState(Init init);

  // The lock on the ledger folder, once the host holds it.
  struct HeldFolder;

 private:
  // Made before the store provider, which works in the folder held.
  const std::shared_ptr<HeldFolder> held_;

 public:
  // --- fixed at start-up
  const std::filesystem::path root;
  const std::filesystem::path state_dir;
  const std::string endpoint;
  const std::chrono::steady_clock::time_point started_at;
  const ledger_core::assets::LedgerAssets assets;
  // Opens stores for this host's ledger folder only.
  const std::shared_ptr<const ledger_core::store::StoreProvider> store_provider;
  const headless::RuntimeLimits headless_limits;

  // --- each behind its own lock
  std::mutex bus_mu;
  ledger_commands::bus::CommandBus bus;

  // Runs `work` on the bus, under its lock, on the one thread that does all ledger work, and
  // returns what it returns (anything it throws is thrown here). Commands read and free the
  // ledger's files as they go; on one thread those bytes are reused, where a thread per caller
  // would each keep a cache of them. The caller's thread waits: requests use run_on_bus.
  template <class F>
  auto with_bus(F&& work) -> std::invoke_result_t<F&, ledger_commands::bus::CommandBus&>;
  // Queues a command for the bus's thread and returns at once: a request waiting for its turn
  // holds no thread. `then` gets the response: on the bus's thread once the bus is free again,
  // or on a request worker when `then_may_wait` (it may wait for others who need the bus). What
  // `command` or `then` throws is answered through `reply` as the internal error.
  void run_on_bus(std::function<CommandResponse(ledger_commands::bus::CommandBus&)> command,
                  std::function<void(CommandResponse)> then, const Reply& reply,
                  bool then_may_wait = false);
  // Whether the bus held a loaded ledger when its last work ended; read without waiting for the
  // bus.
  bool ledger_loaded() const { return ledger_loaded_.load(); }
  // The parser the bus reads through from its next work on (none: the built-in reader). Never
  // waits for the bus.
  void set_bus_parser(std::shared_ptr<ledger_core::engine::parser::Parser> parser);

  // Requests run here: their first steps, and what follows once a wait or the bus has answered.
  // No task waits in it for another party (an approval, the interface, the bus): a waiting
  // request is an entry in a table, so the threads stay few whatever the number of waits.
  // No request waits on a thread, so this bounds only the requests whose steps run at once: more
  // than the clients of one ledger keep busy, few enough that the stacks stay small.
  static constexpr std::size_t kRequestThreads = 64;
  sync::WorkPool workers{kRequestThreads, kRequestThreads, std::chrono::seconds(2)};
  // Runs `work` on a request worker; what it throws is answered through `reply`.
  void on_worker(const Reply& reply, std::function<void()> work);
  // The time limits of every wait on another party.
  const std::shared_ptr<sync::Timers> timers = std::make_shared<sync::Timers>();

  sync::Broadcast<EventMessage> events{64};
  // A notice each time the last client has left.
  sync::QueueSender<bool> lifecycle;

  std::mutex invoker_mu;
  std::optional<Invoker> invoker;

  // Approvals waiting for "approval.result", plugin commands waiting for "plugin.result".
  sync::Waits<bool> approvals{timers};
  sync::Waits<CommandResponse> plugin_requests{timers};

  // What front-end plugins announced: commands and parser providers.
  std::mutex registry_mu;
  plugin::PluginRegistry registry;

  // The headless plugin runtime, started on demand while no user interface is attached.
  std::mutex headless_mu;
  std::shared_ptr<headless::HeadlessRuntime> headless;
  // One runtime thread at a time: a new runtime waits for the last one's thread to end.
  const std::shared_ptr<headless::ThreadGate> headless_gate =
      std::make_shared<headless::ThreadGate>();

  // Parses waiting for the user interface; shared with every parser bridge (own lock).
  const std::shared_ptr<parser::PendingParses> parser_requests =
      std::make_shared<parser::PendingParses>();

  std::mutex active_parser_mu;
  std::optional<ActiveParser> active_parser;

  std::mutex configured_parser_mu;
  std::optional<std::string> configured_parser;

  std::mutex jobs_mu;
  std::map<std::uint64_t, JobRecord> jobs;
  // Jobs start on a few threads at a time: the bus and the headless runtime take one command at
  // a time anyway. A job that waits for the user (an approval, a plugin command in the
  // interface) holds no thread meanwhile; the others wait their turn, still "running".
  // More would only queue at the bus or the runtime; a few let jobs of either kind run side by side.
  static constexpr std::size_t kJobThreads = 8;
  sync::WorkPool job_workers{kJobThreads, kJobThreads, std::chrono::seconds(2)};

  std::mutex audit_mu;

  // One counter for approvals, plugin commands and parse requests, shared with parser bridges.
  const std::shared_ptr<std::atomic<std::uint64_t>> next_request_id =
      std::make_shared<std::atomic<std::uint64_t>>(1);
  std::atomic<std::uint64_t> next_job_id{1};
  std::atomic<std::uint64_t> next_connection_id{1};
  std::atomic<std::uint64_t> clients{0};

  // The receiving end of `lifecycle`, taken once by the idle-stop thread.
  std::optional<sync::QueueReceiver<bool>> take_lifecycle_receiver();

  // --- command execution
  // The entry for every command of a client: the folder check, the confirmation rule (approval
  // for outside clients), dispatch, audit. Returns once the command waits (for the user, the
  // interface or the bus); `reply` gets its one answer.
  void execute(CommandCall call, Reply reply);
  // Root check, the host's own command, plugin commands, everything else on the bus; change
  // events after a successful write. `call.confirmed` is the effective confirmation.
  void dispatch(CommandCall call, Reply reply);
  // Nothing while the host's path still leads to the ledger folder it holds; else the error
  // that says the folder was moved or replaced (the host then reads and writes nothing).
  ledger_core::Result<void, CommandError> check_folder() const;
  // "core.load" and "core.init_ledger" must name this host's ledger folder: the root in every
  // form the bus reads (the "root" member, the first element of the array form) is resolved as
  // the store resolves it (links included) and compared with the host's folder.
  ledger_core::Result<void, CommandError> check_root(std::string_view command,
                                                     const nlohmann::json& input) const;
  // Holds the lock on the ledger folder when it is not held yet (the folder may not have existed
  // at start-up); "ledger_locked" when another host holds the folder.
  ledger_core::Result<void, CommandError> hold_ledger_folder();

  // --- approvals
  // Whether an outside client must confirm the command: core commands marked "confirm" and the
  // package commands that install, update, remove or switch plugins.
  static bool requires_confirmation(std::string_view command);
  // Asks the attached user interface and returns at once; `decided` gets the answer: false at
  // once without an interface, after 20 s without an answer, or when the pending table is
  // cleared. `decided` runs on the thread that ends the wait and must be quick.
  void request_approval(std::string_view command, const nlohmann::json& input,
                        std::string_view principal, std::function<void(bool)> decided);
  // The same, waiting on the calling thread for the answer (for code that must block anyway).
  bool request_approval(std::string_view command, const nlohmann::json& input,
                        std::string_view principal);
  // Ends the wait of one approval; "没有等待中的审批请求" when none waits under the id.
  ledger_core::Result<void, CommandError> complete_approval_request(std::uint64_t request_id,
                                                                    bool approved);

  // --- audit trail
  // Appends the audit line of an outside client's or plugin's write; failures are dropped.
  void audit(std::string_view principal, std::string_view command, const CommandResponse& response);

  // --- host status and capabilities
  ledger_commands::dto::HostStatusResponse host_status();
  CommandResponse with_host_commands(CommandResponse response, const CommandContext& caller);
  bool is_long_running(std::string_view command);

  // --- the attached user interface
  // A "ui" connection subscribed: resets the plugin ties and pending requests, then records it.
  void attach_invoker(std::uint64_t connection_id, EventSender sender);
  // A connection ended: detaches it when it is the attached interface (pending requests end at
  // once) and counts it out; the last one out sends a lifecycle notice.
  void release_connection(std::uint64_t connection_id);
  bool has_invoker();

  // Sends an event to every subscribed connection.
  void broadcast(std::string event, nlohmann::json data);

  // --- plugin commands
  // Runs a "plugin." command through the attached user interface (returning while it waits for
  // "plugin.result"), or without one in the headless runtime.
  void execute_plugin_command(const CommandCall& call, const CommandContext& caller, Reply reply);
  CommandResponse execute_headless_plugin(std::string_view command, const nlohmann::json& input,
                                          const CommandContext& caller,
                                          std::optional<std::uint64_t> job);
  // Ends the wait of one plugin command; "没有等待中的插件命令" when none waits under the id.
  ledger_core::Result<void, CommandError> complete_plugin_request(std::uint64_t request_id,
                                                                  CommandResponse response);
  // The headless runtime, started when none runs and the ledger has headless plugins; none while
  // a user interface is attached or when the start failed.
  std::shared_ptr<headless::HeadlessRuntime> ensure_headless();
  nlohmann::json register_commands(
      std::uint64_t owner, std::string_view plugin_id,
      std::vector<ledger_commands::descriptor::CommandDescriptor> list);
  void unregister_commands(std::uint64_t owner, std::string_view plugin_id);

  // --- jobs
  // Records a running job, announces it and runs the command on a job thread.
  nlohmann::json start_job(std::string command, nlohmann::json input, std::string client,
                           std::vector<Scope> hello_scopes, bool confirmed);
  void finish_job(std::uint64_t job_id, CommandResponse response);
  // True when the job was cancelled (a pruned one is not).
  bool job_cancelled(std::uint64_t job_id);
  ledger_core::Result<nlohmann::json, CommandError> cancel_job(std::uint64_t job_id);
  ledger_core::Result<nlohmann::json, CommandError> job_status(std::uint64_t job_id);
  ledger_core::Result<void, CommandError> report_progress(std::uint64_t job_id, double progress,
                                                          std::optional<std::string> message);

  // --- the parser provider
  // Parser changes and checks run one at a time on a thread of their own, since they may wait
  // for the interface to parse: `work` runs there and its response goes to `reply`.
  void on_parser_thread(const Reply& reply, std::function<CommandResponse()> work);
  nlohmann::json parser_register(std::uint64_t owner, std::string_view plugin_id,
                                 const protocol::ParserProviderDescriptor& provider);
  // Whether the active parser belonged to the plugin (it is then switched off).
  bool unregister_parser(std::uint64_t owner, std::string_view plugin_id);
  ledger_core::Result<nlohmann::json, CommandError> parser_enable(const std::string& provider_id);
  ledger_core::Result<nlohmann::json, CommandError> parser_disable();
  nlohmann::json parser_status();
  ledger_core::Result<void, CommandError> apply_parser(
      const std::optional<plugin::PluginParser>& provider);
  ledger_core::Result<std::shared_ptr<parser::ParserBridge>, CommandError> build_parser_bridge(
      const plugin::PluginParser& provider);
  void deactivate_parser();
  void fail_parser_requests(const std::string& text);

 private:
  // Whether a command's descriptor (core, registered or headless) changes the ledger's files.
  bool audited_write(std::string_view command);
  void write_audit_line(std::string_view principal, std::string_view command,
                        const CommandResponse& response);
  // The plugin parser is off and waiting parses fail with `reason`; the seam of the parser work.
  void drop_ui_ties(const char* parse_failure);

  std::mutex lifecycle_rx_mu_;
  std::optional<sync::QueueReceiver<bool>> lifecycle_rx_;
  // Takes the parser set with set_bus_parser into the bus; under the bus's lock.
  void apply_bus_parser();

  sync::WorkPool bus_worker_{1, 1, std::chrono::seconds(2)};
  sync::WorkPool parser_worker_{1, 1, std::chrono::seconds(2)};
  std::atomic<bool> ledger_loaded_{false};
  std::mutex bus_parser_mu_;
  std::optional<std::shared_ptr<ledger_core::engine::parser::Parser>> bus_parser_;
};

template <class F>
auto HostState::with_bus(F&& work) -> std::invoke_result_t<F&, ledger_commands::bus::CommandBus&> {
  using R = std::invoke_result_t<F&, ledger_commands::bus::CommandBus&>;
  static_assert(!std::is_void_v<R>);
  std::optional<R> result;
  std::exception_ptr thrown;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  const bool queued = bus_worker_.submit([&] {
    try {
      std::lock_guard lock(bus_mu);
      apply_bus_parser();
      result.emplace(work(bus));
      ledger_loaded_.store(bus.ledger_loaded());
    } catch (...) {
      thrown = std::current_exception();
    }
    std::lock_guard lock(mu);
    done = true;
    cv.notify_one();
  });
  if (!queued) {
    // No thread for the bus: the work runs here, still one at a time.
    std::lock_guard lock(bus_mu);
    apply_bus_parser();
    R here = work(bus);
    ledger_loaded_.store(bus.ledger_loaded());
    return here;
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*result);
}

// The caller's rights: "ui" and "plugin" hold every scope; "service", "cli" and "mcp" hold
// "ledger:read", their hello scopes and, once confirmed, "ledger:write" and "ledger:calibrate".
CommandContext context_for(std::string_view client, bool confirmed,
                           const std::vector<Scope>& hello_scopes);

// Core commands whose success changes the ledger's files (never "core.file_read").
bool is_write_command(std::string_view command);

// Core commands whose results are audited for outside clients and plugins: those with a write
// scope ("core.file_read" included) and the package commands that change which plugins run.
bool audited_core_write(std::string_view command);

// The package commands that change which code runs: installing, updating or removing a plugin,
// or switching plugins on and off.
bool is_package_command(std::string_view command);

// True for "service", "cli" and "mcp".
bool is_outside_client(std::string_view client);

}  // namespace ostrel::server
