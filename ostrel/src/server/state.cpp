#include "ostrel/server/state.h"

#include <unistd.h>

#include <algorithm>

#include "ledger_commands/catalogue.h"
#include "ledger_core/json/record.h"
#include "ledger_core/unicode.h"
#include "ostrel/audit.h"

namespace ostrel::server {

namespace fs = std::filesystem;
using ledger_commands::context::Principal;
using ledger_commands::descriptor::CommandDescriptor;
using ledger_commands::descriptor::Interactive;
using ledger_core::make_unexpected;
using ledger_core::Result;

namespace {

const std::vector<CommandDescriptor>& core_catalogue() {
  static const std::vector<CommandDescriptor> catalogue =
      ledger_commands::descriptor::core_descriptors();
  return catalogue;
}

const CommandDescriptor* find_core(std::string_view command) {
  return ledger_commands::descriptor::find(core_catalogue(), command);
}

bool has_write_scope(const CommandDescriptor& d) {
  return std::any_of(d.scopes.begin(), d.scopes.end(), [](Scope s) {
    return s == Scope::LedgerWrite || s == Scope::LedgerCalibrate || s == Scope::FileWrite;
  });
}

bool is_plugin_command(std::string_view command) { return command.starts_with("plugin."); }

// The package commands that change which code runs: installing, updating or removing a plugin, or
// switching plugins on and off.
bool changes_plugins(std::string_view command) {
  return command == "core.plugin_install" || command == "core.plugin_update" ||
         command == "core.plugin_uninstall" || command == "core.plugin_set_enabled";
}

std::string path_text(const fs::path& path) {
  return ledger_core::unicode::to_utf8_lossy(path.native());
}

// The names of a path without empty and "." components, so "/a//b/./" equals "/a/b".
std::vector<std::string> path_names(const fs::path& path) {
  std::vector<std::string> names;
  for (const auto& part : path) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;
    names.push_back(s);
  }
  return names;
}

constexpr std::string_view kConfirmationRequired = "写操作需要 --yes 或 UI 审批";
constexpr std::string_view kRootMismatch = "账本根目录与宿主不一致，请连接该账本的宿主";

// Opens stores only for one folder: whatever path a caller names, the store it would get must
// resolve to that folder. The bus opens every ledger it loads or creates through this, so the
// check of a command's root and the store the command then uses cannot disagree, even when a
// link changes between the two.
class OwnFolderStores final : public ledger_core::store::StoreProvider {
 public:
  OwnFolderStores(std::shared_ptr<const ledger_core::store::StoreProvider> inner, fs::path folder)
      : inner_(std::move(inner)), folder_(std::move(folder)) {}

  Result<std::shared_ptr<ledger_core::store::Store>, ledger_core::IoError> open(
      const fs::path& root) const override {
    auto store = inner_->open(root);
    if (!store) return store;
    if (path_names((*store)->root()) != path_names(folder_))
      return make_unexpected(ledger_core::IoError::permission_denied(std::string(kRootMismatch)));
    return store;
  }

 private:
  std::shared_ptr<const ledger_core::store::StoreProvider> inner_;
  fs::path folder_;
};

}  // namespace

std::string_view to_string(JobStatus status) {
  switch (status) {
    case JobStatus::Running:
      return "running";
    case JobStatus::Completed:
      return "completed";
    case JobStatus::Failed:
      return "failed";
    case JobStatus::Cancelled:
      return "cancelled";
  }
  return "";
}

bool is_outside_client(std::string_view client) {
  return client == "service" || client == "cli" || client == "mcp";
}

CommandContext context_for(std::string_view client, bool confirmed,
                           const std::vector<Scope>& hello_scopes) {
  if (client == "ui") return CommandContext::ui();
  if (client == "plugin") {
    CommandContext ctx = CommandContext::ui();
    ctx.principal = Principal::Plugin;
    return ctx;
  }
  Principal principal = Principal::Cli;
  if (client == "service") principal = Principal::Service;
  if (client == "mcp") principal = Principal::Mcp;
  CommandContext ctx = CommandContext::read_only(principal);
  ctx.scopes.insert(ctx.scopes.end(), hello_scopes.begin(), hello_scopes.end());
  if (confirmed) {
    ctx.scopes.push_back(Scope::LedgerWrite);
    ctx.scopes.push_back(Scope::LedgerCalibrate);
  }
  return ctx;
}

bool audited_core_write(std::string_view command) {
  const CommandDescriptor* d = find_core(command);
  return d != nullptr && (has_write_scope(*d) || changes_plugins(command));
}

bool is_write_command(std::string_view command) {
  if (command == "core.file_read") return false;
  const CommandDescriptor* d = find_core(command);
  return d != nullptr && has_write_scope(*d);
}

HostState::HostState(Init init)
    : root(std::move(init.root)),
      state_dir(std::move(init.state_dir)),
      endpoint(std::move(init.endpoint)),
      started_at(std::chrono::steady_clock::now()),
      assets(std::move(init.assets)),
      store_provider(std::make_shared<OwnFolderStores>(std::move(init.store_provider),
                                                       assets.store()->root())),
      bus(std::move(init.bus).with_store_provider(store_provider)),
      configured_parser(std::move(init.configured_parser)),
      folder_lock_(std::move(init.folder_lock)) {
  auto [tx, rx] = sync::queue<bool>();
  lifecycle = std::move(tx);
  lifecycle_rx_ = std::move(rx);
}

std::optional<sync::QueueReceiver<bool>> HostState::take_lifecycle_receiver() {
  std::lock_guard lock(lifecycle_rx_mu_);
  return std::exchange(lifecycle_rx_, std::nullopt);
}

void HostState::broadcast(std::string event, nlohmann::json data) {
  events.send(EventMessage{std::move(event), std::move(data)});
}

bool HostState::has_invoker() {
  std::lock_guard lock(invoker_mu);
  return invoker.has_value();
}

// ---------------------------------------------------------------------------------------------
// Command execution

CommandResponse HostState::execute(std::string_view client, std::string_view command,
                                   nlohmann::json input, bool confirmed,
                                   const std::vector<Scope>& hello_scopes) {
  bool effective = false;
  if (is_outside_client(client)) {
    if (confirmed) {
      effective = true;
    } else if (requires_confirmation(command)) {
      if (!request_approval(command, input, client)) {
        auto refused = CommandResponse::failure(
            CommandError::make("confirmation_required", kConfirmationRequired));
        audit(client, command, refused);
        return refused;
      }
      effective = true;
    }
  }
  CommandResponse response = dispatch(client, command, std::move(input), effective, hello_scopes);
  // A plugin command that went to the headless runtime was audited there, under its plugin.
  if (!is_plugin_command(command) || has_invoker()) audit(client, command, response);
  return response;
}

Result<void, CommandError> HostState::check_root(std::string_view command,
                                                 const nlohmann::json& input) const {
  if (command != "core.load" && command != "core.init_ledger") return {};
  const nlohmann::json* asked = nullptr;
  if (input.is_object()) {
    if (const auto it = input.find("root"); it != input.end()) asked = &*it;
  } else if (input.is_array() && !input.empty()) {
    asked = &input.front();
  }
  // No root text: the bus reports the bad input.
  if (asked == nullptr || !asked->is_string()) return {};
  // Only a root that opens as this host's own folder passes (an empty or unusable one does not).
  if (store_provider->open(fs::path(asked->get<std::string>()))) return {};
  return make_unexpected(CommandError::invalid_argument(std::string(kRootMismatch)));
}

Result<void, CommandError> HostState::hold_ledger_folder() {
  std::lock_guard lock(folder_lock_mu_);
  if (folder_lock_) return {};
  auto held = lock::HostLock::hold_folder(assets.store()->root());
  if (!held) return make_unexpected(held.error().to_command_error());
  folder_lock_ = std::move(*held);
  return {};
}

CommandResponse HostState::dispatch(std::string_view client, std::string_view command,
                                    nlohmann::json input, bool confirmed,
                                    const std::vector<Scope>& hello_scopes) {
  if (auto ok = check_root(command, input); !ok) return CommandResponse::failure(ok.error());
  const bool opens_ledger = command == "core.load" || command == "core.init_ledger";
  if (opens_ledger) {
    if (auto held = hold_ledger_folder(); !held) return CommandResponse::failure(held.error());
  }
  const CommandContext ctx = context_for(client, confirmed, hello_scopes);
  if (command == "core.host_status") {
    if (!ctx.allows(Scope::LedgerRead)) {
      return CommandResponse::failure(CommandError::make(
          "permission_denied", "客户端 " +
                                   std::string(ledger_commands::context::to_string(ctx.principal)) +
                                   " 缺少 ledger:read 权限"));
    }
    return CommandResponse::success_data(host_status());
  }
  if (is_plugin_command(command)) return execute_plugin_command(command, input, ctx, confirmed);

  CommandResponse response = with_bus([&](ledger_commands::bus::CommandBus& b) {
    return b.execute(command, std::move(input), ctx);
  });
  // A folder that "core.init_ledger" has just made is held from now on.
  if (opens_ledger && response.ok) (void)hold_ledger_folder();
  if (command == "core.capabilities" && response.ok) {
    response = with_host_commands(std::move(response), ctx);
  }
  if (response.ok) {
    if (command == "core.calibrate") broadcast("ledger.calibrated", {{"command", command}});
    if (is_write_command(command)) broadcast("ledger.changed", {{"command", command}});
  }
  return response;
}

// ---------------------------------------------------------------------------------------------
// Approvals

bool HostState::requires_confirmation(std::string_view command) {
  // Code that an outside client installs or switches on could write the ledger on its own later,
  // so changing the plugins needs the same consent as writing the ledger directly.
  if (changes_plugins(command)) return true;
  const CommandDescriptor* d = find_core(command);
  return d != nullptr && d->interactive == Interactive::Confirm;
}

bool HostState::request_approval(std::string_view command, const nlohmann::json& input,
                                 std::string_view client) {
  EventSender sender;
  {
    std::lock_guard lock(invoker_mu);
    if (!invoker) return false;
    sender = invoker->sender;
  }
  const std::uint64_t id = next_request_id->fetch_add(1);
  auto [tx, rx] = sync::one_shot<bool>();
  {
    std::lock_guard lock(approvals_mu);
    approvals.emplace(id, std::move(tx));
  }
  nlohmann::json data = {
      {"command", command}, {"input", input}, {"principal", client}, {"requestId", id}};
  if (!sender.send(EventMessage{"approval.request", std::move(data)})) {
    std::lock_guard lock(approvals_mu);
    approvals.erase(id);
    return false;
  }
  // The receiver by name: clang before 16 cannot capture a structured binding.
  auto answer = [&receiver = rx] {
    sync::WorkPool::Waiting waiting;
    return receiver.wait_for(kApprovalWait);
  }();
  if (answer.status == sync::WaitStatus::Value) return *answer.value;
  if (answer.status == sync::WaitStatus::Timeout) {
    std::lock_guard lock(approvals_mu);
    approvals.erase(id);
  }
  return false;
}

Result<void, CommandError> HostState::complete_approval_request(std::uint64_t request_id,
                                                                bool approved) {
  sync::OneShotSender<bool> slot;
  {
    std::lock_guard lock(approvals_mu);
    auto it = approvals.find(request_id);
    if (it == approvals.end()) {
      return make_unexpected(CommandError::invalid_argument("没有等待中的审批请求"));
    }
    slot = std::move(it->second);
    approvals.erase(it);
  }
  slot.send(approved);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Audit trail

void HostState::audit(std::string_view principal, std::string_view command,
                      const CommandResponse& response) {
  if (!is_outside_client(principal) && !principal.starts_with("plugin:")) return;
  if (!audited_write(command)) return;
  write_audit_line(principal, command, response);
}

bool HostState::audited_write(std::string_view command) {
  if (find_core(command)) return audited_core_write(command);
  {
    std::lock_guard lock(registry_mu);
    if (const auto* registered = registry.find(command))
      return has_write_scope(registered->descriptor);
  }
  std::shared_ptr<headless::HeadlessRuntime> runtime;
  {
    std::lock_guard lock(headless_mu);
    runtime = headless;
  }
  if (!runtime) return false;
  auto d = runtime->descriptor(command);
  return d && has_write_scope(*d);
}

void HostState::write_audit_line(std::string_view principal, std::string_view command,
                                 const CommandResponse& response) {
  std::lock_guard lock(audit_mu);
  audit::AuditEntry entry;
  // A failure without an error record is a fault of its producer, never a success.
  entry.code = response.error ? response.error->code : (response.ok ? "ok" : "internal_error");
  entry.command = std::string(command);
  entry.ledger = path_text(root);
  entry.principal = std::string(principal);
  entry.time = audit::unix_seconds_now();
  auto line = audit::audit_line(entry);
  if (!line) return;
  // A trail that cannot be written never changes the command's answer.
  (void)audit::append_audit_line(assets, *line);
}

// ---------------------------------------------------------------------------------------------
// Host status and capabilities

ledger_commands::dto::HostStatusResponse HostState::host_status() {
  ledger_commands::dto::HostStatusResponse status;
  {
    std::lock_guard lock(bus_mu);
    status.ledger_loaded = bus.ledger_loaded();
  }
  {
    std::lock_guard lock(jobs_mu);
    status.jobs_running =
        static_cast<std::size_t>(std::count_if(jobs.begin(), jobs.end(), [](const auto& j) {
          return j.second.status == JobStatus::Running;
        }));
  }
  status.api_version = 1;
  status.pid = static_cast<std::uint32_t>(::getpid());
  status.root = path_text(root);
  status.endpoint = endpoint;
  status.clients = static_cast<std::size_t>(clients.load());
  status.uptime_seconds =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::steady_clock::now() - started_at)
                                     .count());
  return status;
}

CommandResponse HostState::with_host_commands(CommandResponse response,
                                              const CommandContext& caller) {
  if (!response.data) return response;
  auto caps = ledger_core::json::decode<ledger_commands::dto::Capabilities>(*response.data);
  if (!caps) return response;
  for (auto& d : ledger_commands::descriptor::host_descriptors()) {
    const bool visible =
        std::all_of(d.scopes.begin(), d.scopes.end(), [&](Scope s) { return caller.allows(s); });
    if (visible) caps->commands.push_back(std::move(d));
  }
  std::vector<CommandDescriptor> plugin_commands;
  if (has_invoker()) {
    std::lock_guard lock(registry_mu);
    plugin_commands = registry.visible_to(caller);
  } else if (auto runtime = ensure_headless()) {
    plugin_commands = runtime->visible_to(caller);
  }
  for (auto& d : plugin_commands) caps->commands.push_back(std::move(d));
  std::stable_sort(
      caps->commands.begin(), caps->commands.end(),
      [](const CommandDescriptor& a, const CommandDescriptor& b) { return a.id < b.id; });
  auto encoded = ledger_commands::bus::encode_result(*caps);
  if (!encoded) return CommandResponse::failure(std::move(encoded.error()));
  response.data = std::move(*encoded);
  return response;
}

bool HostState::is_long_running(std::string_view command) {
  if (!has_invoker() && is_plugin_command(command)) {
    if (auto runtime = ensure_headless()) {
      if (auto d = runtime->descriptor(command)) return d->long_running;
    }
  }
  {
    std::lock_guard lock(registry_mu);
    if (const auto* registered = registry.find(command)) return registered->descriptor.long_running;
  }
  const CommandDescriptor* d = find_core(command);
  return d != nullptr && d->long_running;
}

// ---------------------------------------------------------------------------------------------
// The attached user interface

void HostState::drop_ui_ties(const char* parse_failure) {
  {
    std::lock_guard lock(plugin_requests_mu);
    plugin_requests.clear();
  }
  {
    std::lock_guard lock(approvals_mu);
    approvals.clear();
  }
  fail_parser_requests(parse_failure);
  deactivate_parser();
}

void HostState::attach_invoker(std::uint64_t connection_id, EventSender sender) {
  // The runtime's thread ends with its last share; a command still running keeps its own.
  std::shared_ptr<headless::HeadlessRuntime> runtime;
  {
    std::lock_guard lock(headless_mu);
    runtime = std::exchange(headless, nullptr);
  }
  runtime.reset();
  {
    std::lock_guard lock(registry_mu);
    registry.clear();
  }
  drop_ui_ties("UI 事件连接已重建");
  std::lock_guard lock(invoker_mu);
  invoker = Invoker{connection_id, std::move(sender)};
}

void HostState::release_connection(std::uint64_t connection_id) {
  bool was_attached = false;
  {
    std::lock_guard lock(invoker_mu);
    if (invoker && invoker->connection_id == connection_id) {
      invoker.reset();
      was_attached = true;
    }
  }
  if (was_attached) drop_ui_ties("UI 已断开，插件解析器不可用");
  if (clients.fetch_sub(1) == 1) (void)lifecycle.send(true);
}

}  // namespace ostrel::server
