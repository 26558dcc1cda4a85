/*
 * Turns a decoded request into its answer. A connection first has to pass hello, which checks the
 * token and stores client name and scopes in ConnectionState, where later requests read them. The
 * method name then picks a branch that parses its own parameters, calls into HostState and wraps
 * the outcome as a CommandResponse. Branches that finish at once return the response; commands and
 * parser changes pass the reply on and are answered through it later. One entry point takes such a
 * reply, the other blocks its caller until the answer comes.
 */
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

// Gathers the differing bits of all positions and looks at them only after the loop, so for equal
// lengths the work does not depend on where the first difference lies. Leaving at the first
// mismatch would let the response time tell how much of a guess was right.
bool same_token(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i)
    diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return diff == 0;
}

// The position in the names table is cast straight to the enum, so the table must list the names
// in the order of the enum's values, counted from 0.
std::optional<Scope> scope_from_text(std::string_view text) {
  const auto& names = ledger_core::json::Enum<Scope>::names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return static_cast<Scope>(i);
  return std::nullopt;
}

bool known_client(std::string_view name) {
  return name == "ui" || name == "plugin" || name == "cli" || name == "mcp" || name == "service";
}

// Writes to `conn` only after the last check, so a refused hello leaves the connection as it was.
// A second hello that succeeds replaces client name and scopes.
CommandResponse hello(const HostState& state, const protocol::Request& request,
                      std::string_view token, ConnectionState& conn) {
  auto params = protocol::read_params<protocol::HelloParams>(request.params);
  if (!params) return fail("invalid_argument", "hello 参数不合法：" + params.error());
  // Only a newer version than the host's is refused; an equal or lower one goes on.
  if (params->api_version > protocol::kApiVersion) {
    return fail("invalid_argument", "不支持的 apiVersion：" + std::to_string(params->api_version));
  }
  if (!same_token(params->token, token)) return fail("invalid_token", "宿主 token 不匹配");
  std::vector<Scope> scopes;
  for (const auto& text : params->scopes) {
    auto scope = scope_from_text(text);
    if (!scope) return fail("invalid_argument", "未知 scope：" + text);
    // A scope named twice is kept once, at its first place: texts for A, B, A give {A, B}.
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
  // The path's bytes need not be UTF-8, but a JSON string must be, or writing the answer would
  // throw.
  info.root = ledger_core::unicode::to_utf8_lossy(state.root.native());
  return ok(protocol::host_info_value(info));
}

// The error side is already a complete refusal, so a caller returns it unchanged. `prefix` tells
// the user which method's parameters were wrong.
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
// Checked before any parameters are parsed. A method missing here is open to every client that
// passed hello, so a new interface-only method needs its row as well as its branch.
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

// The answer of a method that answers at once; none when `reply` gets it later.
std::optional<CommandResponse> method(HostState& state, const protocol::Request& request,
                                      std::uint64_t connection_id, ConnectionState& conn,
                                      const EventSender& direct, const Reply& reply) {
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
    // A long-running command is answered at once with its job id, and its outcome is fetched with
    // job.get. Client name and scopes are copied, not moved, because the connection's later
    // requests still need them.
    if (state.is_long_running(p->command)) {
      return ok(state.start_job(p->command, std::move(p->input), conn.client_name,
                                conn.hello_scopes, p->confirmed));
    }
    // The last field is the job id, empty for a command that runs outside a job. From here on
    // `reply` belongs to the command, so returning a response as well would answer twice.
    state.execute(CommandCall{conn.client_name, std::move(p->command), std::move(p->input),
                              p->confirmed, conn.hello_scopes, std::nullopt},
                  reply);
    return std::nullopt;
  }
  if (name == "capabilities") {
    state.execute(CommandCall{conn.client_name, "core.capabilities", nlohmann::json::object(),
                              false, conn.hello_scopes, std::nullopt},
                  reply);
    return std::nullopt;
  }
  if (name == "subscribe") {
    // Opens the connection to events: the serving thread reads this flag once the request is done
    // and only then lets broadcasts wake the connection. Events sent since the accept are still
    // queued and follow.
    conn.subscribed = true;
    if (conn.client_name == "ui") state.attach_invoker(connection_id, direct);
    return ok({{"subscribed", true}});
  }
  if (name == "cancel") return ok({{"cancelled", false}, {"reason", "当前没有长任务"}});
  if (name == "job.get" || name == "job.cancel") {
    auto p = params_of<protocol::JobParams>(request, "job 参数不合法：");
    if (!p) return std::move(p.error());
    // Both calls return the same kind of result, so they share the error path. Cancelling a job
    // that has already ended is no error: it answers "cancelled" false with the status the job
    // has.
    auto answer = name == "job.get" ? state.job_status(p->job_id) : state.cancel_job(p->job_id);
    if (!answer) return CommandResponse::failure(std::move(answer.error()));
    return ok(std::move(*answer));
  }
  if (name == "job.progress") {
    auto p = params_of<protocol::JobProgressParams>(request, "job 进度参数不合法：");
    if (!p) return std::move(p.error());
    // Refused for an unknown or ended job and for a value that is not finite; other values are
    // clamped, so 130 is broadcast as 100.
    auto done = state.report_progress(p->job_id, p->progress, std::move(p->message));
    if (!done) return CommandResponse::failure(std::move(done.error()));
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
    auto done = state.complete_plugin_request(p->request_id, std::move(p->response));
    if (!done) return CommandResponse::failure(std::move(done.error()));
    return ok({{"accepted", true}});
  }
  if (name == "plugin.register_commands") {
    auto p = params_of<protocol::RegisterCommandsParams>(request, "插件命令注册参数不合法：");
    if (!p) return std::move(p.error());
    return ok(state.register_commands(connection_id, p->plugin_id, std::move(p->commands)));
  }
  if (name == "plugin.unregister_commands") {
    auto p = params_of<protocol::UnregisterCommandsParams>(request, "插件命令注销参数不合法：");
    if (!p) return std::move(p.error());
    state.unregister_commands(connection_id, p->plugin_id);
    return ok({{"unregistered", true}});
  }
  // Parser changes may wait for the interface to parse the ledger: they run one at a time on a
  // thread of their own, and the request waits for its answer without holding one.
  auto self = state.shared_from_this();
  if (name == "parser.register") {
    auto p = params_of<protocol::ParserRegisterParams>(request, "解析器注册参数不合法：");
    if (!p) return std::move(p.error());
    // The closure owns its parameters and holds the host through `self`, since the request object
    // may be gone by the time the parser thread gets to it.
    state.on_parser_thread(reply, [self, connection_id, p = std::move(*p)] {
      return ok(self->parser_register(connection_id, p.plugin_id, p.provider));
    });
    return std::nullopt;
  }
  if (name == "parser.unregister") {
    auto p = params_of<protocol::ParserUnregisterParams>(request, "解析器注销参数不合法：");
    if (!p) return std::move(p.error());
    state.on_parser_thread(reply, [self, connection_id, plugin_id = std::move(p->plugin_id)] {
      (void)self->unregister_parser(connection_id, plugin_id);
      return ok({{"unregistered", true}});
    });
    return std::nullopt;
  }
  if (name == "parser.enable" || name == "parser.disable") {
    // Stays empty for parser.disable, and the closure below tells the two methods apart by that
    // alone.
    std::optional<std::string> provider_id;
    if (name == "parser.enable") {
      auto p = params_of<protocol::ParserEnableParams>(request, "解析器启用参数不合法：");
      if (!p) return std::move(p.error());
      provider_id = std::move(p->provider_id);
    }
    // They write "parser.json": not while the ledger's path leads to another folder.
    if (auto here = state.check_folder(); !here) return CommandResponse::failure(here.error());
    state.on_parser_thread(reply, [self, provider_id] {
      auto status = provider_id ? self->parser_enable(*provider_id) : self->parser_disable();
      if (!status) return CommandResponse::failure(std::move(status.error()));
      return ok(std::move(*status));
    });
    return std::nullopt;
  }
  if (name == "parser.result") {
    auto p = params_of<protocol::ParserResultParams>(request, "解析器结果参数不合法：");
    if (!p) return std::move(p.error());
    // Handled right here and not on the parser thread: queued behind a change that waits for this
    // very result, it could not run until that wait was over.
    auto done = parser::complete_parser_request(*state.parser_requests, p->request_id,
                                                std::move(p->ledger), std::move(p->error));
    if (!done) return CommandResponse::failure(std::move(done.error()));
    return ok({{"accepted", true}});
  }
  if (name == "parser.status") return ok(state.parser_status());
  return CommandResponse::failure(CommandError::command_not_found(name));
}

}  // namespace

// The order of the gates matters: hello must come before the authentication check, or no
// connection could ever pass it. A close request is only acknowledged here; the connection ends
// because start_request marked its reply as the closing one.
void handle_request(HostState& state, const protocol::Request& request, std::string_view token,
                    std::uint64_t connection_id, ConnectionState& conn, const EventSender& direct,
                    const Reply& reply) {
  if (request.method == "hello") return reply(hello(state, request, token, conn));
  if (!conn.authenticated) return reply(fail("invalid_token", "请先完成 hello 认证"));
  if (request.method == "close") return reply(ok({{"closed", true}}));
  // An empty result means the reply is already in other hands and must not be used here.
  if (auto answer = method(state, request, connection_id, conn, direct, reply))
    reply(std::move(*answer));
}

// Blocking form for callers that want the response as a return value. The reply feeds a one-shot
// channel, and the calling thread waits on its other end.
CommandResponse handle_request(HostState& state, const protocol::Request& request,
                               std::string_view token, std::uint64_t connection_id,
                               ConnectionState& conn, const EventSender& direct) {
  auto [tx, rx] = sync::one_shot<CommandResponse>();
  // Shared so that every copy of the reply's callback reaches the same sender, and a late answer
  // still finds it after this function has given up.
  auto slot = std::make_shared<sync::OneShotSender<CommandResponse>>(std::move(tx));
  Reply reply([slot](CommandResponse response) { slot->send(std::move(response)); });
  try {
    handle_request(state, request, token, connection_id, conn, direct, reply);
  } catch (...) {
    reply.thrown("请求处理失败");
  }
  // Every wait of a request has its own limit; this one only outlasts the longest.
  auto answer = rx.wait_for(std::chrono::minutes(5));
  if (answer.status != sync::WaitStatus::Value)
    return fail("internal_error", "请求处理失败：没有应答");
  return std::move(*answer.value);
}

}  // namespace ostrel::server
