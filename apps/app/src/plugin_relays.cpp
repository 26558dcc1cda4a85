/*
 * Takes calls about parsers, plugin commands, job progress and pending requests and passes them on
 * to the host that serves a ledger root. Each handler reads its arguments first, so a malformed
 * call reaches no host. Registrations and job progress go through relay_registration, which uses
 * the attached host and has a prepared answer for when there is none. Results go through
 * reply_to_host, which opens a connection for the one request and fails if it cannot. Both paths
 * end in answer_of. The audit handler stands apart: it appends to the ledger's audit trail itself
 * instead of relaying a request.
 */
#include "corvane_app_lib/plugin_relays.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "corvane_app_lib/relay.h"
#include "corvane_app_lib/state.h"
#include "ledger_commands/descriptor.h"
#include "ledger_commands/response.h"
#include "ostrel/audit.h"
#include "ostrel/client.h"
#include "ostrel/device.h"

namespace corvane_app_lib::commands {

using dispatch::Call;
using dispatch::Handler;
using dispatch::Reply;
using ledger_core::make_unexpected;
using Json = nlohmann::json;

namespace {

// Wraps an ApiError as the dispatcher's rejection. Errors from reading arguments do not pass
// through here; the handlers return those as they come.
Reply reject(ApiError error) { return make_unexpected(dispatch::Rejection(error)); }

// The host's answer to a relayed request: the failure's own error, else `no_error_text`; on
// success the data (or null) when `keep_data`, else null.
Reply answer_of(const ledger_commands::bus::CommandResponse& response, bool keep_data,
                const char* no_error_text) {
  if (!response.ok) {
    if (response.error) return reject(ApiError::from_command(*response.error));
    return reject(ApiError::internal(no_error_text));
  }
  // A successful response without data still answers null, so a caller that keeps data must expect
  // null too.
  if (!keep_data || !response.data) return Json(nullptr);
  return *response.data;
}

// The fixed part of one relayed method. Handlers hold it as a static const, built on the first
// call and only read afterwards. It is filled by position, and the two flags are neighbours:
// swapping no_host_error and keep_data would still compile but change the answers.
struct RegistrationRelay {
  const char* method;
  // The answer when no host serves the root: a value, or an error when `no_host_error`.
  Json no_host_value;
  // When set, no_host_value is never looked at, which is why such relays give nullptr for it.
  bool no_host_error = false;
  bool keep_data = false;
  const char* no_error_text;
};

// One request on the request connection of the host attached for `root`; never starts a host.
Reply relay_registration(Call& call, const RegistrationRelay& relay, const std::string& root,
                         Json params) {
  // Three outcomes: an error of the request itself, an empty value when no host is attached, or
  // the host's response. The empty case has to be handled before the response is dereferenced
  // below.
  auto response = request_current_host(call.state(), root, relay.method, std::move(params));
  if (!response) return reject(std::move(response.error()));
  if (!response->has_value()) {
    if (relay.no_host_error) return reject(ApiError::host_unavailable("账本宿主未附着"));
    return relay.no_host_value;
  }
  return answer_of((*response)->response, relay.keep_data, relay.no_error_text);
}

// The relays that carry only the root, or the root and one text of the plugin.
Reply relay_root_only(Call& call, const RegistrationRelay& relay) {
  auto root = call.arg<std::string>("root");
  if (!root) return make_unexpected(std::move(root.error()));
  return relay_registration(call, relay, *root, Json::object());
}

// `key` is both the argument read from the call and the parameter name sent to the host. With
// "providerId", the argument providerId = "x" goes out as {"providerId": "x"}, so the two names
// cannot differ here.
Reply relay_root_and_text(Call& call, const RegistrationRelay& relay, const char* key) {
  auto args = call.read<std::string, std::string>({"root", key});
  if (!args) return make_unexpected(std::move(args.error()));
  auto& [root, text] = *args;
  return relay_registration(call, relay, root, Json{{key, text}});
}

Reply parser_register(Call& call) {
  auto args = call.read<std::string, std::string, Json>({"root", "pluginId", "provider"});
  if (!args) return make_unexpected(std::move(args.error()));
  auto& [root, plugin_id, provider] = *args;
  // Without a host the caller gets a normal reply of the usual fields, active and registered both
  // false and errors empty, not a failure.
  static const RegistrationRelay relay{
      "parser.register", Json{{"active", false}, {"errors", Json::array()}, {"registered", false}},
      false, true, "解析器注册失败"};
  return relay_registration(call, relay, root,
                            Json{{"pluginId", plugin_id}, {"provider", std::move(provider)}});
}

Reply parser_unregister(Call& call) {
  // No host and a successful removal both answer null, so the caller cannot tell them apart; data
  // in the host's response is dropped.
  static const RegistrationRelay relay{"parser.unregister", nullptr, false, false,
                                       "解析器注销失败"};
  return relay_root_and_text(call, relay, "pluginId");
}

Reply parser_enable(Call& call) {
  // Enabling needs a host: without one this is an error, unlike registering, where a missing host
  // still gives a value.
  static const RegistrationRelay relay{"parser.enable", nullptr, true, true, "解析器启用失败"};
  return relay_root_and_text(call, relay, "providerId");
}

Reply parser_disable(Call& call) {
  static const RegistrationRelay relay{"parser.disable", nullptr, true, true, "解析器停用失败"};
  return relay_root_only(call, relay);
}

Reply parser_status(Call& call) {
  // A null status can mean that no host is attached; a status the host does return is passed on
  // unchanged.
  static const RegistrationRelay relay{"parser.status", nullptr, false, true, "解析器状态查询失败"};
  return relay_root_only(call, relay);
}

Reply plugin_register_commands(Call& call) {
  auto args = call.read<std::string, std::string,
                        std::vector<ledger_commands::descriptor::CommandDescriptor>>(
      {"root", "pluginId", "commands"});
  if (!args) return make_unexpected(std::move(args.error()));
  auto& [root, plugin_id, commands] = *args;
  Json encoded;
  try {
    // Encoding may throw. The exception is turned into an invalid-input rejection here, before any
    // request is made, so it does not leave the handler.
    encoded = ledger_core::json::to_value(commands);
  } catch (const std::exception& e) {
    return reject(ApiError::invalid_input(e.what()));
  }
  static const RegistrationRelay relay{
      "plugin.register_commands", Json{{"errors", Json::array()}, {"registered", Json::array()}},
      false, true, "插件命令注册失败"};
  return relay_registration(call, relay, root,
                            Json{{"commands", std::move(encoded)}, {"pluginId", plugin_id}});
}

Reply plugin_unregister_commands(Call& call) {
  static const RegistrationRelay relay{"plugin.unregister_commands", nullptr, false, false,
                                       "插件命令注销失败"};
  return relay_root_and_text(call, relay, "pluginId");
}

Reply job_progress(Call& call) {
  auto args = call.read<std::string, std::uint64_t, double, std::optional<std::string>>(
      {"root", "jobId", "progress", "message"});
  if (!args) return make_unexpected(std::move(args.error()));
  auto& [root, job_id, progress, message] = *args;
  // Both optional parts are sent as explicit nulls, so the host finds the same three keys each
  // time. JSON has no NaN or infinity: a progress of 0.5 goes out as 0.5, an infinite one as null.
  Json params{{"jobId", job_id},
              {"message", message ? Json(*message) : Json(nullptr)},
              {"progress", std::isfinite(progress) ? Json(progress) : Json(nullptr)}};
  static const RegistrationRelay relay{"job.progress", nullptr, false, false, "job 进度上报失败"};
  return relay_registration(call, relay, root, std::move(params));
}

// One request to whatever host serves `root`, over a "ui" connection of its own that never
// subscribes; answers null on success.
Reply reply_to_host(const std::string& root, const char* method, Json params,
                    const char* no_error_text) {
  // The normalized root serves both the connection and its state directory, so the two cannot come
  // from different spellings of one path.
  const auto normalized = normalize_root(root);
  auto client = ostrel::client::HostClient::connect_at_with_scopes(
      normalized, ostrel::device::state_dir(normalized), "ui", {});
  // Unlike relay_registration there is no substitute value: a host that cannot be reached is an
  // error, and the caller learns that its result was not delivered.
  if (!client) return reject(ApiError::from_host(client.error()));
  auto response = client->request(method, std::move(params));
  if (!response) return reject(ApiError::from_host(response.error()));
  return answer_of(response->response, false, no_error_text);
}

Reply approval_result(Call& call) {
  auto args = call.read<std::string, std::uint64_t, bool>({"root", "requestId", "approved"});
  if (!args) return make_unexpected(std::move(args.error()));
  auto& [root, request_id, approved] = *args;
  // A refusal is delivered like an approval: approved = false is only payload, and the call still
  // answers null once the host accepts it.
  return reply_to_host(root, "approval.result",
                       Json{{"approved", approved}, {"requestId", request_id}}, "审批结果回传失败");
}

Reply plugin_command_result(Call& call) {
  auto args = call.read<std::string, std::uint64_t, ledger_commands::bus::CommandResponse>(
      {"root", "requestId", "response"});
  if (!args) return make_unexpected(std::move(args.error()));
  // `response` is the plugin command's own outcome and may itself be a failure. It is sent as
  // payload; whether this call succeeds depends on the host's response to the delivery.
  auto& [root, request_id, response] = *args;
  Json encoded;
  try {
    encoded = ledger_core::json::to_value(response);
  } catch (const std::exception& e) {
    return reject(ApiError::invalid_input(e.what()));
  }
  return reply_to_host(root, "plugin.result",
                       Json{{"requestId", request_id}, {"response", std::move(encoded)}},
                       "插件命令结果回传失败");
}

Reply plugin_parser_result(Call& call) {
  auto args =
      call.read<std::string, std::uint64_t, std::optional<Json>, std::optional<std::string>>(
          {"root", "requestId", "ledger", "error"});
  if (!args) return make_unexpected(std::move(args.error()));
  auto& [root, request_id, ledger, error] = *args;
  // Both ledger and error are sent in every case, with null for whichever was not given.
  return reply_to_host(root, "parser.result",
                       Json{{"error", error ? Json(*error) : Json(nullptr)},
                            {"ledger", ledger ? std::move(*ledger) : Json(nullptr)},
                            {"requestId", request_id}},
                       "解析器结果回传失败");
}

// Records a front-end plugin's command in the ledger's audit trail, in the host's line format.
Reply plugin_audit(Call& call) {
  auto args = call.read<std::string, std::string, std::string, std::string>(
      {"root", "pluginId", "command", "code"});
  if (!args) return make_unexpected(std::move(args.error()));
  auto& [root, plugin_id, command, code] = *args;
  // A plugin may only speak for its own commands; checked before the root is looked at.
  if (!command.starts_with("plugin." + plugin_id + ".")) {
    return reject(ApiError::make("invalid_command", "审计命令不属于该插件"));
  }
  // The line is encoded completely before the ledger is opened, so a failed encoding leaves the
  // trail untouched.
  auto line = ostrel::audit::audit_line(
      ostrel::audit::AuditEntry{code, command, normalize_root(root).string(), "plugin:" + plugin_id,
                                ostrel::audit::unix_seconds_now()});
  if (!line) return reject(ApiError::internal("无法编码审计：" + line.error()));
  auto assets = state::ledger_assets(root);
  if (!assets) return reject(std::move(assets.error()));
  // Null is answered only after the append succeeded; a failed one is reported, not swallowed.
  if (auto appended = ostrel::audit::append_audit_line(*assets, *line); !appended) {
    return reject(ApiError::make("audit_unavailable", "无法写入审计：" + appended.error().message));
  }
  return Json(nullptr);
}

}  // namespace

// These names are what callers use and are separate from the host's method names:
// "parser_register" sends "parser.register", but "plugin_command_result" sends "plugin.result".
// Renaming one side does not rename the other.
void register_plugin_relays(dispatch::Dispatcher& d) {
  d.register_handler("parser_register", parser_register);
  d.register_handler("parser_unregister", parser_unregister);
  d.register_handler("parser_enable", parser_enable);
  d.register_handler("parser_disable", parser_disable);
  d.register_handler("parser_status", parser_status);
  d.register_handler("plugin_register_commands", plugin_register_commands);
  d.register_handler("plugin_unregister_commands", plugin_unregister_commands);
  d.register_handler("job_progress", job_progress);
  d.register_handler("approval_result", approval_result);
  d.register_handler("plugin_command_result", plugin_command_result);
  d.register_handler("plugin_parser_result", plugin_parser_result);
  d.register_handler("plugin_audit", plugin_audit);
}

}  // namespace corvane_app_lib::commands
