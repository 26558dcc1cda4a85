#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "ledger_core/unicode.h"
#include "ostrel/params.h"
#include "ostrel/server/server.h"

namespace ostrel::server {

using ledger_core::make_unexpected;
using ledger_core::Result;

namespace {

CommandResponse fail(std::string_view code, std::string message) {
  return CommandResponse::failure(CommandError::make(code, message));
}

CommandResponse ok(nlohmann::json data) { return CommandResponse::success(std::move(data)); }

bool same_token(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i)
    diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return diff == 0;
}

std::optional<Scope> scope_from_text(std::string_view text) {
  const auto& names = ledger_core::json::Enum<Scope>::names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return static_cast<Scope>(i);
  return std::nullopt;
}

bool known_client(std::string_view name) {
  return name == "ui" || name == "plugin" || name == "cli" || name == "mcp" || name == "service";
}

CommandResponse hello(const HostState& state, const protocol::Request& request,
                      std::string_view token, ConnectionState& conn) {
  auto params = protocol::read_params<protocol::HelloParams>(request.params);
  if (!params) return fail("invalid_argument", "hello 参数不合法：" + params.error());
  if (params->api_version > protocol::kApiVersion) {
    return fail("invalid_argument", "不支持的 apiVersion：" + std::to_string(params->api_version));
  }
  if (!same_token(params->token, token)) return fail("invalid_token", "宿主 token 不匹配");
  std::vector<Scope> scopes;
  for (const auto& text : params->scopes) {
    auto scope = scope_from_text(text);
    if (!scope) return fail("invalid_argument", "未知 scope：" + text);
    if (std::find(scopes.begin(), scopes.end(), *scope) == scopes.end()) scopes.push_back(*scope);
  }
  if (!known_client(params->client)) {
    return fail("invalid_argument", "未知客户端：" + params->client);
  }
  conn.authenticated = true;
  conn.client_name = std::move(params->client);
  conn.hello_scopes = std::move(scopes);
  protocol::HostInfo info;
  info.api_version = protocol::kApiVersion;
  info.pid = static_cast<std::uint32_t>(::getpid());
  info.root = ledger_core::unicode::to_utf8_lossy(state.root.native());
  return ok(protocol::host_info_value(info));
}

template <class T>
Result<T, CommandResponse> params_of(const protocol::Request& request, std::string_view prefix) {
  auto params = protocol::read_params<T>(request.params);
  if (!params)
    return make_unexpected(fail("invalid_argument", std::string(prefix) + params.error()));
  return std::move(*params);
}

// The methods only the attached user interface may call, with their refusal texts.
struct UiOnly {
  std::string_view method;
  std::string_view refusal;
};
constexpr UiOnly kUiOnly[] = {
    {"job.progress", "只有 UI 可以上报 job 进度"},
    {"approval.result", "只有 UI 可以返回审批结果"},
    {"plugin.result", "只有 UI 可以返回插件命令结果"},
    {"plugin.register_commands", "只有 UI 可以注册插件命令"},
    {"plugin.unregister_commands", "只有 UI 可以注销插件命令"},
    {"parser.register", "只有 UI 可以注册解析器"},
    {"parser.unregister", "只有 UI 可以注销解析器"},
    {"parser.enable", "只有 UI 可以启用解析器"},
    {"parser.disable", "只有 UI 可以停用解析器"},
    {"parser.result", "只有 UI 可以返回解析器结果"},
    {"parser.status", "只有 UI 可以查询解析器状态"},
};

nlohmann::json json_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json();
}

nlohmann::json parser_status(HostState& state) {
  std::optional<std::string> configured;
  {
    std::lock_guard lock(state.configured_parser_mu);
    configured = state.configured_parser;
  }
  std::optional<ActiveParser> active;
  {
    std::lock_guard lock(state.active_parser_mu);
    active = state.active_parser;
  }
  return {{"active", active ? nlohmann::json(active->id) : nlohmann::json()},
          {"activeVersion", active ? nlohmann::json(active->version) : nlohmann::json()},
          {"configured", json_or_null(configured)},
          // Providers registered by front-end plugins are listed here once they can register.
          {"parsers", nlohmann::json::array()}};
}

Result<nlohmann::json, CommandError> job_record(HostState& state, std::uint64_t job_id) {
  std::lock_guard lock(state.jobs_mu);
  auto it = state.jobs.find(job_id);
  if (it == state.jobs.end()) {
    return make_unexpected(
        CommandError::make("job_not_found", "未知 job：" + std::to_string(job_id)));
  }
  nlohmann::json result;
  if (it->second.result) result = ledger_core::json::to_value(*it->second.result);
  return nlohmann::json{{"command", it->second.command},
                        {"jobId", job_id},
                        {"result", std::move(result)},
                        {"status", to_string(it->second.status)}};
}

CommandResponse method(HostState& state, const protocol::Request& request,
                       std::uint64_t connection_id, ConnectionState& conn,
                       const EventSender& direct) {
  const std::string& name = request.method;
  for (const auto& rule : kUiOnly) {
    if (rule.method == name && conn.client_name != "ui") {
      return fail("permission_denied", std::string(rule.refusal));
    }
  }

  if (name == "execute") {
    auto p = params_of<protocol::ExecuteParams>(request, "execute 参数不合法：");
    if (!p) return std::move(p.error());
    if (p->dry_run) return fail("command_unavailable", "dry-run 尚未接入命令面");
    // Long-running commands become jobs; no command of the catalogue is long-running, and plugin
    // commands, which may be, reach the host with the plugin registry.
    return state.execute(conn.client_name, p->command, std::move(p->input), p->confirmed,
                         conn.hello_scopes);
  }
  if (name == "capabilities") {
    return state.execute(conn.client_name, "core.capabilities", nlohmann::json::object(), false,
                         conn.hello_scopes);
  }
  if (name == "subscribe") {
    conn.subscribed = true;
    if (conn.client_name == "ui") state.attach_invoker(connection_id, direct);
    return ok({{"subscribed", true}});
  }
  if (name == "cancel") return ok({{"cancelled", false}, {"reason", "当前没有长任务"}});
  if (name == "job.get" || name == "job.cancel") {
    auto p = params_of<protocol::JobParams>(request, "job 参数不合法：");
    if (!p) return std::move(p.error());
    // Jobs exist only for long-running commands; a finished or unknown one is reported as is.
    auto record = job_record(state, p->job_id);
    if (!record) return CommandResponse::failure(std::move(record.error()));
    if (name == "job.get") return ok(std::move(*record));
    return ok({{"cancelled", false}, {"jobId", p->job_id}, {"status", (*record)["status"]}});
  }
  if (name == "job.progress") {
    auto p = params_of<protocol::JobProgressParams>(request, "job 进度参数不合法：");
    if (!p) return std::move(p.error());
    if (!std::isfinite(p->progress)) return fail("invalid_argument", "进度必须是有限数值");
    auto record = job_record(state, p->job_id);
    if (!record) return CommandResponse::failure(std::move(record.error()));
    const std::string status = (*record)["status"].get<std::string>();
    if (status != "running") return fail("job_not_running", "job 已结束：" + status);
    // Progress is passed on, never stored.
    state.broadcast("job.progress", {{"jobId", p->job_id},
                                     {"message", json_or_null(p->message)},
                                     {"progress", std::clamp(p->progress, 0.0, 100.0)}});
    return ok({{"accepted", true}});
  }
  if (name == "approval.result") {
    auto p = params_of<protocol::ApprovalResultParams>(request, "审批结果参数不合法：");
    if (!p) return std::move(p.error());
    auto done = state.complete_approval_request(p->request_id, p->approved);
    if (!done) return CommandResponse::failure(std::move(done.error()));
    return ok({{"accepted", true}});
  }
  if (name == "plugin.result") {
    auto p = params_of<protocol::PluginResultParams>(request, "插件命令结果参数不合法：");
    if (!p) return std::move(p.error());
    sync::OneShotSender<CommandResponse> slot;
    {
      std::lock_guard lock(state.plugin_requests_mu);
      auto it = state.plugin_requests.find(p->request_id);
      if (it == state.plugin_requests.end()) {
        return fail("invalid_argument", "没有等待中的插件命令");
      }
      slot = std::move(it->second);
      state.plugin_requests.erase(it);
    }
    slot.send(std::move(p->response));
    return ok({{"accepted", true}});
  }
  if (name == "plugin.register_commands") {
    auto p = params_of<protocol::RegisterCommandsParams>(request, "插件命令注册参数不合法：");
    if (!p) return std::move(p.error());
    return fail("command_unavailable", "宿主尚不支持插件命令注册");
  }
  if (name == "plugin.unregister_commands") {
    auto p = params_of<protocol::UnregisterCommandsParams>(request, "插件命令注销参数不合法：");
    if (!p) return std::move(p.error());
    return ok({{"unregistered", true}});
  }
  if (name == "parser.register") {
    auto p = params_of<protocol::ParserRegisterParams>(request, "解析器注册参数不合法：");
    if (!p) return std::move(p.error());
    return fail("command_unavailable", "宿主尚不支持解析器注册");
  }
  if (name == "parser.unregister") {
    auto p = params_of<protocol::ParserUnregisterParams>(request, "解析器注销参数不合法：");
    if (!p) return std::move(p.error());
    return ok({{"unregistered", true}});
  }
  if (name == "parser.enable") {
    auto p = params_of<protocol::ParserEnableParams>(request, "解析器启用参数不合法：");
    if (!p) return std::move(p.error());
    // No provider can be registered yet, so none is found.
    return fail("invalid_argument", "解析器未注册：" + p->provider_id);
  }
  if (name == "parser.disable") {
    if (state.assets.is_file("parser.json")) {
      if (auto removed = state.assets.remove_file("parser.json"); !removed) {
        return fail("internal_error", "无法移除解析器配置：" + removed.error().message);
      }
    }
    {
      std::lock_guard lock(state.configured_parser_mu);
      state.configured_parser.reset();
    }
    // Switching the plugin parser off reloads a loaded ledger with the built-in reader.
    {
      std::lock_guard lock(state.active_parser_mu);
      state.active_parser.reset();
    }
    bool reloaded = false;
    {
      std::lock_guard lock(state.bus_mu);
      state.bus.set_parser(nullptr);
      if (state.bus.ledger_loaded()) {
        if (auto done = state.bus.reload(); !done)
          return CommandResponse::failure(std::move(done.error()));
        reloaded = true;
      }
    }
    if (reloaded) state.broadcast("ledger.changed", {{"command", "core.parser"}});
    return ok(parser_status(state));
  }
  if (name == "parser.result") {
    auto p = params_of<protocol::ParserResultParams>(request, "解析器结果参数不合法：");
    if (!p) return std::move(p.error());
    return fail("invalid_argument", "没有等待中的解析器请求");
  }
  if (name == "parser.status") return ok(parser_status(state));
  return CommandResponse::failure(CommandError::command_not_found(name));
}

}  // namespace

CommandResponse handle_request(HostState& state, const protocol::Request& request,
                               std::string_view token, std::uint64_t connection_id,
                               ConnectionState& conn, const EventSender& direct) {
  if (request.method == "hello") return hello(state, request, token, conn);
  if (!conn.authenticated) return fail("invalid_token", "请先完成 hello 认证");
  if (request.method == "close") return ok({{"closed", true}});
  return method(state, request, connection_id, conn, direct);
}

}  // namespace ostrel::server
