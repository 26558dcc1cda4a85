#pragma once

// The one shared record of a running host and the operations on it: command execution with the
// caller's rights, approvals of outside writes, the audit trail, host status and capabilities,
// and the ties of the attached user interface. Every member has its own lock; none is held
// across a wait or across another member's lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger_commands/bus.h"
#include "ledger_commands/context.h"
#include "ledger_commands/descriptor.h"
#include "ledger_commands/dto/results.h"
#include "ledger_commands/response.h"
#include "ledger_core/assets/ledger_assets.h"
#include "ledger_core/result.h"
#include "ledger_core/store/store.h"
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

class HostState {
 public:
  struct Init {
    std::filesystem::path root;
    std::filesystem::path state_dir;
    std::string endpoint;
    ledger_core::assets::LedgerAssets assets;
    std::shared_ptr<const ledger_core::store::StoreProvider> store_provider;
    ledger_commands::bus::CommandBus bus;
    std::optional<std::string> configured_parser;
  };
  explicit HostState(Init init);

  // --- fixed at start-up
  const std::filesystem::path root;
  const std::filesystem::path state_dir;
  const std::string endpoint;
  const std::chrono::steady_clock::time_point started_at;
  const ledger_core::assets::LedgerAssets assets;
  const std::shared_ptr<const ledger_core::store::StoreProvider> store_provider;

  // --- each behind its own lock
  std::mutex bus_mu;
  ledger_commands::bus::CommandBus bus;

  sync::Broadcast<EventMessage> events{64};
  // A notice each time the last client has left.
  sync::QueueSender<bool> lifecycle;

  std::mutex invoker_mu;
  std::optional<Invoker> invoker;

  std::mutex approvals_mu;
  std::map<std::uint64_t, sync::OneShotSender<bool>> approvals;

  std::mutex plugin_requests_mu;
  std::map<std::uint64_t, sync::OneShotSender<CommandResponse>> plugin_requests;

  std::mutex active_parser_mu;
  std::optional<ActiveParser> active_parser;

  std::mutex configured_parser_mu;
  std::optional<std::string> configured_parser;

  std::mutex jobs_mu;
  std::map<std::uint64_t, JobRecord> jobs;

  std::mutex audit_mu;

  std::atomic<std::uint64_t> next_request_id{1};
  std::atomic<std::uint64_t> next_job_id{1};
  std::atomic<std::uint64_t> next_connection_id{1};
  std::atomic<std::uint64_t> clients{0};

  // The receiving end of `lifecycle`, taken once by the idle-stop thread.
  std::optional<sync::QueueReceiver<bool>> take_lifecycle_receiver();

  // --- command execution
  // The entry for every command of a client: confirmation rule (approval for outside clients),
  // dispatch, audit. Never fails as a call.
  CommandResponse execute(std::string_view client, std::string_view command, nlohmann::json input,
                          bool confirmed, const std::vector<Scope>& hello_scopes);
  // Root check, the host's own command, plugin commands, everything else on the bus; change
  // events after a successful write.
  CommandResponse dispatch(std::string_view client, std::string_view command, nlohmann::json input,
                           bool confirmed, const std::vector<Scope>& hello_scopes);
  // "core.load" and "core.init_ledger" must name this host's root.
  ledger_core::Result<void, CommandError> check_root(std::string_view command,
                                                     const nlohmann::json& input) const;

  // --- approvals
  // Whether an outside client must confirm the command (core commands marked "confirm").
  static bool requires_confirmation(std::string_view command);
  // Asks the attached user interface; false at once without one, after 20 s without an answer,
  // or when the pending table is cleared.
  bool request_approval(std::string_view command, const nlohmann::json& input,
                        std::string_view client);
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

 private:
  CommandResponse run_plugin_command(std::string_view command, const CommandContext& caller);
  // The plugin parser is off and waiting parses fail with `reason`; the seam of the parser work.
  void drop_ui_ties(const char* parse_failure);

  std::mutex lifecycle_rx_mu_;
  std::optional<sync::QueueReceiver<bool>> lifecycle_rx_;
};

// The caller's rights: "ui" and "plugin" hold every scope; "service", "cli" and "mcp" hold
// "ledger:read", their hello scopes and, once confirmed, "ledger:write" and "ledger:calibrate".
CommandContext context_for(std::string_view client, bool confirmed,
                           const std::vector<Scope>& hello_scopes);

// Core commands whose success changes the ledger's files (never "core.file_read").
bool is_write_command(std::string_view command);

// True for "service", "cli" and "mcp".
bool is_outside_client(std::string_view client);

}  // namespace ostrel::server
