// Plugin commands: through the attached user interface ("plugin.invoke" on its direct queue and a
// wait for "plugin.result"), or without one in the headless runtime; the registrations of
// front-end plugins; the headless runtime on demand.

#include <atomic>
#include <cstdio>
#include <exception>

#include "ledger_commands/context.h"
#include "ledger_commands/market/install.h"
#include "ostrel/headless/discovery.h"
#include "ostrel/server/state.h"

namespace ostrel::server {

using ledger_commands::descriptor::CommandDescriptor;
using ledger_commands::descriptor::has_write_scope;
using ledger_commands::descriptor::Interactive;
using ledger_core::make_unexpected;
using ledger_core::Result;

namespace {

CommandResponse fail(std::string_view code, std::string message) {
  return CommandResponse::failure(CommandError::make(code, message));
}

std::string principal_text(const CommandContext& caller) {
  return std::string(ledger_commands::context::to_string(caller.principal));
}

// The first scope of the descriptor that the caller does not hold.
std::optional<CommandResponse> scope_refusal(const CommandDescriptor& d,
                                             const CommandContext& caller) {
  for (Scope scope : d.scopes) {
    if (!caller.allows(scope)) {
      return fail("permission_denied",
                  "客户端 " + principal_text(caller) + " 缺少 " +
                      std::string(ledger_commands::descriptor::to_string(scope)) + " 权限");
    }
  }
  return std::nullopt;
}

}  // namespace

void HostState::execute_plugin_command(const CommandCall& call, const CommandContext& caller,
                                       Reply reply) {
  const std::string& command = call.command;
  if (!has_invoker()) {
    return reply(execute_headless_plugin(command, call.input, caller, call.job));
  }

  std::optional<CommandDescriptor> descriptor;
  {
    std::lock_guard lock(registry_mu);
    if (const auto* registered = registry.find(command)) descriptor = registered->descriptor;
  }
  if (!descriptor) return reply(CommandResponse::failure(CommandError::command_not_found(command)));
  if (auto refused = scope_refusal(*descriptor, caller)) return reply(std::move(*refused));

  const std::string principal = principal_text(caller);
  if (is_outside_client(principal)) {
    const bool needs_input = descriptor->interactive == Interactive::Input;
    const bool needs_confirm = descriptor->interactive == Interactive::Confirm && !call.confirmed;
    if (needs_input || needs_confirm) {
      return reply(fail("requires_interaction", "插件命令需要 UI 交互：" + command));
    }
  }

  EventSender sender;
  {
    std::lock_guard lock(invoker_mu);
    if (!invoker) return reply(fail("command_unavailable", "插件命令需要运行中的 UI：" + command));
    sender = invoker->sender;
  }
  const std::uint64_t id = next_request_id->fetch_add(1);
  // The wait is an entry in the table, not a thread: "plugin.result", 30 s or the interface
  // leaving ends it, and the answer goes on from a request worker.
  auto undeliverable = std::make_shared<std::atomic<bool>>(false);
  plugin_requests.add(
      id, kPluginCommandWait,
      [self = shared_from_this(), reply, command, undeliverable](
          sync::WaitEnd end, std::optional<CommandResponse> answer) {
        CommandResponse response;
        if (end == sync::WaitEnd::Answered && answer) {
          response = std::move(*answer);
        } else if (end == sync::WaitEnd::TimedOut) {
          response = fail("command_unavailable", "插件命令未在 UI 完成：" + command);
        } else if (undeliverable->load()) {
          response = fail("command_unavailable", "UI 连接已关闭");
        } else {
          response = fail("command_unavailable", "UI 已断开，插件命令未完成：" + command);
        }
        auto shared = std::make_shared<CommandResponse>(std::move(response));
        self->on_worker(reply, [reply, shared] { reply(std::move(*shared)); });
      });
  nlohmann::json data = {{"command", command}, {"input", call.input}, {"principal", principal}};
  if (call.job) data["jobId"] = *call.job;
  data["requestId"] = id;
  if (!sender.send(EventMessage{"plugin.invoke", std::move(data)})) {
    undeliverable->store(true);
    plugin_requests.abandon(id);
  }
}

CommandResponse HostState::execute_headless_plugin(std::string_view command,
                                                   const nlohmann::json& input,
                                                   const CommandContext& caller,
                                                   std::optional<std::uint64_t> job) {
  auto runtime = ensure_headless();
  if (!runtime) {
    return fail("command_unavailable", "headless 插件运行时不可用：" + std::string(command));
  }
  auto descriptor = runtime->descriptor(command);
  if (!descriptor) {
    return fail("command_unavailable", "插件命令未声明 headless：" + std::string(command));
  }
  if (auto refused = scope_refusal(*descriptor, caller)) return std::move(*refused);
  if (descriptor->interactive != Interactive::None) {
    return fail("requires_interaction", "headless 插件命令需要交互：" + std::string(command));
  }
  const std::string plugin_id = runtime->plugin_id(command).value_or("");
  CommandResponse response;
  try {
    response = runtime->execute(command, input, job);
  } catch (...) {
    response = CommandResponse::failure(thrown_as_internal("headless 命令执行线程失败"));
  }
  if (has_write_scope(*descriptor)) write_audit_line("plugin:" + plugin_id, command, response);
  return response;
}

Result<void, CommandError> HostState::complete_plugin_request(std::uint64_t request_id,
                                                              CommandResponse response) {
  if (!plugin_requests.answer(request_id, std::move(response))) {
    return make_unexpected(CommandError::invalid_argument("没有等待中的插件命令"));
  }
  return {};
}

std::shared_ptr<headless::HeadlessRuntime> HostState::ensure_headless() {
  if (has_invoker()) return nullptr;
  // Held through the start, so concurrent callers wait for one start and share its outcome.
  std::lock_guard lock(headless_mu);
  if (headless) return headless;
  // A package operation killed half-way is finished or taken back first, so that the plugins
  // load whole, in their previous or their new version.
  ledger_commands::market::finish_interrupted_changes(assets);
  if (!headless::has_headless_plugins(assets)) return nullptr;
  // Plugin code's ledger calls run on the host's bus, under its lock, as the user interface. Each
  // write among them is audited under the plugin that made it, on every road that runs plugin
  // code: a client's command, a job, an activation.
  headless::BusRunner runner = [weak = weak_from_this()](std::string_view plugin_id,
                                                         std::string_view id,
                                                         nlohmann::json input) {
    auto self = weak.lock();
    if (!self) {
      return CommandResponse::failure(CommandError::make("command_unavailable", "宿主已停止"));
    }
    if (auto here = self->check_folder(); !here) return CommandResponse::failure(here.error());
    const std::string principal = "plugin:" + std::string(plugin_id);
    // Only core commands reach here; their catalogue alone decides, so no lock of the runtime
    // (held while it starts, when activations already call the bus) is taken.
    const bool audited = audited_core_write(id);
    // What a plugin installs, updates, removes or switches on runs as code of its own later: the
    // user decides, as for an outside client. The runtime runs only while no interface is
    // attached, so this is a refusal unless one attached while the command was running.
    if (is_package_command(id) && !self->request_approval(id, input, principal)) {
      auto refused = CommandResponse::failure(
          CommandError::make("confirmation_required", "写操作需要 --yes 或 UI 审批"));
      if (audited) self->write_audit_line(principal, id, refused);
      return refused;
    }
    CommandResponse response = self->with_bus([&](ledger_commands::bus::CommandBus& bus) {
      return bus.execute(id, std::move(input), CommandContext::ui());
    });
    if (audited) self->write_audit_line(principal, id, response);
    return response;
  };
  auto started = headless::HeadlessRuntime::start(root, std::move(runner), headless_limits,
                                                  headless_gate, assets.store());
  if (!started) {
    std::fprintf(stderr, "headless 插件运行时启动失败：%s\n", started.error().c_str());
    return nullptr;
  }
  headless = std::move(*started);
  return headless;
}

nlohmann::json HostState::register_commands(std::uint64_t owner, std::string_view plugin_id,
                                            std::vector<CommandDescriptor> list) {
  std::lock_guard lock(registry_mu);
  return registry.register_commands(owner, plugin_id, std::move(list)).to_value();
}

void HostState::unregister_commands(std::uint64_t owner, std::string_view plugin_id) {
  std::lock_guard lock(registry_mu);
  registry.unregister(owner, plugin_id);
}

}  // namespace ostrel::server
