#include "ostrel/server/state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "ledger_commands/catalogue.h"
#include "ledger_core/json/record.h"
#include "ledger_core/store/local_store.h"
#include "ledger_core/unicode.h"
#include "ostrel/audit.h"

namespace ostrel::server {

namespace fs = std::filesystem;
using ledger_commands::context::Principal;
using ledger_commands::descriptor::CommandDescriptor;
using ledger_commands::descriptor::has_write_scope;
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

bool is_plugin_command(std::string_view command) { return command.starts_with("plugin."); }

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
constexpr std::string_view kFolderMoved =
    "账本目录已被移动或替换，宿主不再读写它，请重新打开账本：";

CommandError moved_folder(const fs::path& root) {
  return CommandError::make("io_error", std::string(kFolderMoved) + path_text(root));
}

bool folder_moved(const CommandResponse& response) {
  return response.error && response.error->code == "io_error" &&
         std::string_view(response.error->message).starts_with(kFolderMoved);
}

CommandResponse refused_unconfirmed() {
  return CommandResponse::failure(
      CommandError::make("confirmation_required", kConfirmationRequired));
}

// A store of this host's folder works in the folder the host holds, once it holds one, never in
// whatever the folder's path names later.
Result<void, ledger_core::IoError> bind_to(ledger_core::store::Store& store, int folder) {
  auto* local = dynamic_cast<ledger_core::store::LocalStore*>(&store);
  if (local == nullptr) return {};
  return local->bind_folder(folder);
}

}  // namespace

// The lock on the ledger folder, once the host holds it; shared with the stores' provider.
struct HostState::HeldFolder {
  mutable std::mutex mu;
  std::optional<lock::HostLock> lock;
};

namespace {

// Opens stores only for one folder: whatever path a caller names, the store it would get must
// resolve to that folder. The bus opens every ledger it loads or creates through this, so the
// check of a command's root and the store the command then uses cannot disagree, even when a
// link changes between the two. Once the host holds the folder, every store works in the folder
// held, whatever its path leads to by then.
class OwnFolderStores final : public ledger_core::store::StoreProvider {
 public:
  OwnFolderStores(std::shared_ptr<const ledger_core::store::StoreProvider> inner, fs::path folder,
                  std::shared_ptr<const HostState::HeldFolder> held)
      : inner_(std::move(inner)), folder_(std::move(folder)), held_(std::move(held)) {}

  Result<std::shared_ptr<ledger_core::store::Store>, ledger_core::IoError> open(
      const fs::path& root) const override {
    auto store = inner_->open(root);
    if (!store) return store;
    if (path_names((*store)->root()) != path_names(folder_))
      return make_unexpected(ledger_core::IoError::permission_denied(std::string(kRootMismatch)));
    std::lock_guard lock(held_->mu);
    if (held_->lock) {
      if (auto bound = bind_to(**store, held_->lock->native_handle()); !bound)
        return make_unexpected(bound.error());
    }
    return store;
  }

 private:
  std::shared_ptr<const ledger_core::store::StoreProvider> inner_;
  fs::path folder_;
  std::shared_ptr<const HostState::HeldFolder> held_;
};

}  // namespace

Reply::Reply(std::function<void(CommandResponse)> deliver, Form form)
    : s_(std::make_shared<Shared>()) {
  s_->deliver = std::move(deliver);
  s_->form = form;
}

void Reply::operator()(CommandResponse response) const {
  if (!s_ || s_->answered.exchange(true)) return;
  s_->deliver(std::move(response));
}

void Reply::thrown(std::string_view where) const {
  (*this)(CommandResponse::failure(thrown_as_internal(where)));
}

CommandError thrown_as_internal(std::string_view where) {
  std::string what = "未知错误";
  try {
    throw;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    // Not an exception of ours: the answer and the log line say "未知错误".
  }
  std::string text = std::string(where) + "：" + what;
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  return CommandError::internal(std::move(text));
}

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

bool is_package_command(std::string_view command) {
  return command == "core.plugin_install" || command == "core.plugin_update" ||
         command == "core.plugin_uninstall" || command == "core.plugin_set_enabled";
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
  return d != nullptr && (has_write_scope(*d) || is_package_command(command));
}

bool is_write_command(std::string_view command) {
  if (command == "core.file_read") return false;
  const CommandDescriptor* d = find_core(command);
  return d != nullptr && has_write_scope(*d);
}

HostState::HostState(Init init)
    : held_(std::make_shared<HeldFolder>()),
      root(std::move(init.root)),
      state_dir(std::move(init.state_dir)),
      endpoint(std::move(init.endpoint)),
      started_at(std::chrono::steady_clock::now()),
      assets(std::move(init.assets)),
      store_provider(std::make_shared<OwnFolderStores>(std::move(init.store_provider),
                                                       assets.store()->root(), held_)),
      headless_limits(init.headless_limits),
      bus(std::move(init.bus).with_store_provider(store_provider)),
      configured_parser(std::move(init.configured_parser)) {
  auto [tx, rx] = sync::queue<bool>();
  lifecycle = std::move(tx);
  lifecycle_rx_ = std::move(rx);
  if (init.folder_lock) {
    // The ".ledger" files go where the ledger's own files go: into the folder held. A store
    // that cannot be bound is left as it is; its folder is checked before every command anyway.
    (void)bind_to(*assets.store(), init.folder_lock->native_handle());
    held_->lock = std::move(init.folder_lock);
  }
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

void HostState::on_worker(const Reply& reply, std::function<void()> work) {
  auto shared = std::make_shared<std::function<void()>>(std::move(work));
  auto task = [shared, reply] {
    try {
      (*shared)();
    } catch (...) {
      reply.thrown("请求处理失败");
    }
  };
  // Without a thread at all the work runs here rather than never.
  if (!workers.submit(task)) task();
}

void HostState::set_bus_parser(std::shared_ptr<ledger_core::engine::parser::Parser> parser) {
  std::lock_guard lock(bus_parser_mu_);
  bus_parser_ = std::move(parser);
}

void HostState::apply_bus_parser() {
  std::optional<std::shared_ptr<ledger_core::engine::parser::Parser>> parser;
  {
    std::lock_guard lock(bus_parser_mu_);
    parser.swap(bus_parser_);
  }
  if (parser) bus.set_parser(std::move(*parser));
}

void HostState::run_on_bus(
    std::function<CommandResponse(ledger_commands::bus::CommandBus&)> command,
    std::function<void(CommandResponse)> then, const Reply& reply, bool then_may_wait) {
  auto self = shared_from_this();
  auto work = std::make_shared<std::function<void()>>(
      [self, command = std::move(command), then = std::move(then), reply, then_may_wait]() mutable {
        std::optional<CommandResponse> response;
        try {
          std::lock_guard lock(self->bus_mu);
          self->apply_bus_parser();
          response = command(self->bus);
          self->ledger_loaded_.store(self->bus.ledger_loaded());
        } catch (...) {
          reply.thrown("命令执行线程失败");
          return;
        }
        // What may wait for others who need the bus (a plugin runtime starting) never runs on
        // the bus's own thread. The rest (events, audit, the answer's line) is done here: the
        // response is freed by the thread that made it, and no other thread need wake for it.
        if (then_may_wait) {
          self->on_worker(reply,
                          [then = std::move(then), response = std::move(*response)]() mutable {
                            then(std::move(response));
                          });
          return;
        }
        try {
          then(std::move(*response));
        } catch (...) {
          reply.thrown("请求处理失败");
        }
      });
  if (!bus_worker_.submit([work] { (*work)(); })) (*work)();
}

Result<void, CommandError> HostState::check_folder() const {
  std::lock_guard lock(held_->mu);
  // Before the folder exists nothing is held, and nothing can have replaced it.
  if (!held_->lock) return {};
  struct stat held {};
  struct stat now {};
  if (::fstat(held_->lock->native_handle(), &held) == 0 && held.st_nlink > 0 &&
      ::stat(root.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino)
    return {};
  return make_unexpected(moved_folder(root));
}

void HostState::execute(CommandCall call, Reply reply) {
  // Nothing runs while the path leads elsewhere: not even a refusal is written down.
  if (auto here = check_folder(); !here) return reply(CommandResponse::failure(here.error()));
  auto self = shared_from_this();
  // The audit follows whatever dispatch answers. A plugin command that went to the headless
  // runtime was audited there, under its plugin.
  Reply audited(
      [self, client = call.client, command = call.command, reply](CommandResponse r) {
        // A command that found the folder moved ran nothing, and nothing is written for it.
        if ((!is_plugin_command(command) || self->has_invoker()) && !folder_moved(r))
          self->audit(client, command, r);
        reply(std::move(r));
      },
      reply.form());
  const bool outside = is_outside_client(call.client);
  if (!outside || call.confirmed || !requires_confirmation(call.command)) {
    call.confirmed = outside && call.confirmed;
    return dispatch(std::move(call), std::move(audited));
  }
  // Rights the approval would not give are refused before the user is asked.
  const CommandContext approved_ctx = context_for(call.client, true, call.hello_scopes);
  if (const CommandDescriptor* d = find_core(call.command)) {
    for (Scope scope : d->scopes) {
      if (approved_ctx.allows(scope)) continue;
      // The bus's own refusal, as it would answer once the user had approved.
      return audited(CommandResponse::failure(CommandError::make(
          "permission_denied",
          "客户端 " + std::string(ledger_commands::context::to_string(approved_ctx.principal)) +
              " 缺少 " + std::string(ledger_commands::descriptor::to_string(scope)) + " 权限")));
    }
  }
  const std::string command = call.command;
  const std::string client = call.client;
  auto waiting = std::make_shared<CommandCall>(std::move(call));
  request_approval(command, waiting->input, client, [self, waiting, audited](bool approved) {
    self->on_worker(audited, [self, waiting, audited, approved] {
      if (!approved) return audited(refused_unconfirmed());
      // The folder may have been moved while the user was asked: nothing runs then.
      if (auto here = self->check_folder(); !here)
        return audited(CommandResponse::failure(here.error()));
      waiting->confirmed = true;
      self->dispatch(std::move(*waiting), audited);
    });
  });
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
  auto opened = store_provider->open(fs::path(asked->get<std::string>()));
  if (opened) return {};
  // A failure to look (out of descriptors and the like) is no answer about the root: the bus,
  // which opens it through the same check, reports it as what it is.
  if (opened.error().kind == ledger_core::IoErrorKind::Other) return {};
  return make_unexpected(CommandError::invalid_argument(std::string(kRootMismatch)));
}

Result<void, CommandError> HostState::hold_ledger_folder() {
  std::lock_guard lock(held_->mu);
  if (held_->lock) return {};
  auto held = lock::HostLock::hold_folder(assets.store()->root());
  if (!held) return make_unexpected(held.error().to_command_error());
  if (*held) (void)bind_to(*assets.store(), (*held)->native_handle());
  held_->lock = std::move(*held);
  return {};
}

void HostState::dispatch(CommandCall call, Reply reply) {
  if (auto ok = check_root(call.command, call.input); !ok)
    return reply(CommandResponse::failure(ok.error()));
  const bool opens_ledger = call.command == "core.load" || call.command == "core.init_ledger";
  if (opens_ledger) {
    if (auto held = hold_ledger_folder(); !held)
      return reply(CommandResponse::failure(held.error()));
  }
  const CommandContext ctx = context_for(call.client, call.confirmed, call.hello_scopes);
  if (call.command == "core.host_status") {
    if (!ctx.allows(Scope::LedgerRead)) {
      return reply(CommandResponse::failure(CommandError::make(
          "permission_denied", "客户端 " +
                                   std::string(ledger_commands::context::to_string(ctx.principal)) +
                                   " 缺少 ledger:read 权限")));
    }
    return reply(CommandResponse::success_data(host_status()));
  }
  if (is_plugin_command(call.command)) return execute_plugin_command(call, ctx, std::move(reply));

  auto self = shared_from_this();
  std::string command = call.command;
  // An answer sent as it is, is written as text at once: a large one (a ledger's findings) would
  // take several times as long, and as much memory, built as a JSON value first. The host adds
  // its own commands to the capabilities' value.
  const bool as_text = reply.form() == Reply::Form::Text && command != "core.capabilities";
  run_on_bus(
      [self, command, input = std::move(call.input), ctx,
       as_text](ledger_commands::bus::CommandBus& b) mutable {
        // The folder may have been moved while the command waited for the bus.
        if (auto here = self->check_folder(); !here) return CommandResponse::failure(here.error());
        if (as_text) return b.execute_written(command, std::move(input), ctx);
        return b.execute(command, std::move(input), ctx);
      },
      [self, command, opens_ledger, ctx, reply](CommandResponse response) {
        // A folder that "core.init_ledger" has just made is held from now on.
        if (opens_ledger && response.ok) (void)self->hold_ledger_folder();
        if (command == "core.capabilities" && response.ok) {
          response = self->with_host_commands(std::move(response), ctx);
        }
        if (response.ok) {
          if (command == "core.calibrate")
            self->broadcast("ledger.calibrated", {{"command", command}});
          if (is_write_command(command)) self->broadcast("ledger.changed", {{"command", command}});
        }
        reply(std::move(response));
      },
      reply, command == "core.capabilities");
}

// ---------------------------------------------------------------------------------------------
// Approvals

bool HostState::requires_confirmation(std::string_view command) {
  // Code that an outside client installs or switches on could write the ledger on its own later,
  // so changing the plugins needs the same consent as writing the ledger directly.
  if (is_package_command(command)) return true;
  const CommandDescriptor* d = find_core(command);
  return d != nullptr && d->interactive == Interactive::Confirm;
}

void HostState::request_approval(std::string_view command, const nlohmann::json& input,
                                 std::string_view principal, std::function<void(bool)> decided) {
  EventSender sender;
  {
    std::lock_guard lock(invoker_mu);
    if (invoker) sender = invoker->sender;
  }
  if (sender.is_closed()) return decided(false);
  const std::uint64_t id = next_request_id->fetch_add(1);
  // The wait is an entry in the table, not a thread: it ends with the answer, after 20 s, or
  // when the table is cleared, and `decided` learns which.
  approvals.add(id, kApprovalWait,
                [decided = std::move(decided)](sync::WaitEnd end, std::optional<bool> approved) {
                  decided(end == sync::WaitEnd::Answered && approved.value_or(false));
                });
  nlohmann::json data = {
      {"command", command}, {"input", input}, {"principal", principal}, {"requestId", id}};
  if (!sender.send(EventMessage{"approval.request", std::move(data)})) approvals.abandon(id);
}

bool HostState::request_approval(std::string_view command, const nlohmann::json& input,
                                 std::string_view principal) {
  auto [tx, rx] = sync::one_shot<bool>();
  auto slot = std::make_shared<sync::OneShotSender<bool>>(std::move(tx));
  request_approval(command, input, principal, [slot](bool approved) { slot->send(approved); });
  // The wait ends by itself within 20 s; the margin only guards against a timer that never ran.
  auto answer = rx.wait_for(kApprovalWait + std::chrono::seconds(5));
  return answer.status == sync::WaitStatus::Value && *answer.value;
}

Result<void, CommandError> HostState::complete_approval_request(std::uint64_t request_id,
                                                                bool approved) {
  if (!approvals.answer(request_id, approved)) {
    return make_unexpected(CommandError::invalid_argument("没有等待中的审批请求"));
  }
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
  // As of the bus's last work: a status never waits for a command to end.
  status.ledger_loaded = ledger_loaded();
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
  // Every step here returns at once: it also runs on the thread that serves every connection.
  plugin_requests.abandon_all();
  approvals.abandon_all();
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
