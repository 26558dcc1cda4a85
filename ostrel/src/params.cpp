/*
 * Describes the parameter objects of the protocol's methods and decodes them from JSON. Each
 * Record lists the wire keys of one type, and read_params turns a JSON value into that type or
 * into an error text. Keys marked defaulted may be left out; the others must be present. Checks on
 * meaning, such as id prefixes or supported versions, are not made in these tables. A new
 * parameter type needs both a Record and an instantiation at the end.
 */
#include "ostrel/params.h"

#include "ledger_core/engine/parsed_json.h"
#include "ledger_core/json/record.h"

namespace pr = ostrel::protocol;
using ledger_core::json::field;

// The parsed ledger only ever travels towards the host, so it has a reader and nothing else.
template <>
struct ledger_core::json::Codec<ledger_core::engine::parsed::ParsedLedger> {
  // Delegates to the engine's own reader and passes its error on. The target is assigned only
  // after a successful read, so a failed one leaves it untouched. As a specialisation it must be
  // declared before anything that decodes a ParsedLedger, such as ParserResultParams below.
  static Status decode(const Node& node, ledger_core::engine::parsed::ParsedLedger& out,
                       const FieldOptions&) {
    auto read = ledger_core::engine::parsed::read_parsed_ledger(node);
    if (!read) return make_unexpected(read.error());
    out = std::move(*read);
    return {};
  }
};

// Only the token is mandatory; a greeting that gives nothing else still decodes.
template <>
struct ledger_core::json::Record<pr::HelloParams> {
  using R = pr::HelloParams;
  static constexpr std::string_view name = "HelloParams";
  static constexpr auto fields = std::tuple{
      field("token", &R::token),
      field("client", &R::client).defaulted(),
      field("apiVersion", &R::api_version).defaulted(),
      field("scopes", &R::scopes).defaulted(),
  };
};

// A bare command name is enough. Since dryRun and confirmed may be left out, a caller has to send
// them to state either one explicitly.
template <>
struct ledger_core::json::Record<pr::ExecuteParams> {
  using R = pr::ExecuteParams;
  static constexpr std::string_view name = "ExecuteParams";
  static constexpr auto fields = std::tuple{
      field("command", &R::command),
      field("input", &R::input).defaulted(),
      field("dryRun", &R::dry_run).defaulted(),
      field("confirmed", &R::confirmed).defaulted(),
  };
};

// Both keys are required, so an answer that omits approved is a decoding error and is not taken as
// a yes or a no.
template <>
struct ledger_core::json::Record<pr::ApprovalResultParams> {
  using R = pr::ApprovalResultParams;
  static constexpr std::string_view name = "ApprovalResultParams";
  static constexpr auto fields = std::tuple{
      field("requestId", &R::request_id),
      field("approved", &R::approved),
  };
};

// The plugin id is required even when no commands are listed.
template <>
struct ledger_core::json::Record<pr::RegisterCommandsParams> {
  using R = pr::RegisterCommandsParams;
  static constexpr std::string_view name = "RegisterCommandsParams";
  static constexpr auto fields = std::tuple{
      field("pluginId", &R::plugin_id),
      field("commands", &R::commands).defaulted(),
  };
};

template <>
struct ledger_core::json::Record<pr::UnregisterCommandsParams> {
  using R = pr::UnregisterCommandsParams;
  static constexpr std::string_view name = "UnregisterCommandsParams";
  static constexpr auto fields = std::tuple{field("pluginId", &R::plugin_id)};
};

// Unlike the parser's result below, the response is mandatory: a plugin has to put a failure
// inside it, as there is no separate error key.
template <>
struct ledger_core::json::Record<pr::PluginResultParams> {
  using R = pr::PluginResultParams;
  static constexpr std::string_view name = "PluginResultParams";
  static constexpr auto fields = std::tuple{
      field("requestId", &R::request_id),
      field("response", &R::response),
  };
};

// Decoded as the nested provider object of ParserRegisterParams as well as on its own. All three
// keys are required; PluginRegistry::register_parser then accepts only apiVersion 1 and a version
// that is not blank.
template <>
struct ledger_core::json::Record<pr::ParserProviderDescriptor> {
  using R = pr::ParserProviderDescriptor;
  static constexpr std::string_view name = "ParserProviderDescriptor";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("version", &R::version),
      field("apiVersion", &R::api_version),
  };
};

template <>
struct ledger_core::json::Record<pr::ParserRegisterParams> {
  using R = pr::ParserRegisterParams;
  static constexpr std::string_view name = "ParserRegisterParams";
  static constexpr auto fields = std::tuple{
      field("pluginId", &R::plugin_id),
      field("provider", &R::provider),
  };
};

// Names the plugin and not a single parser, which matches PluginRegistry::unregister_parsers: it
// removes by plugin id and owner.
template <>
struct ledger_core::json::Record<pr::ParserUnregisterParams> {
  using R = pr::ParserUnregisterParams;
  static constexpr std::string_view name = "ParserUnregisterParams";
  static constexpr auto fields = std::tuple{field("pluginId", &R::plugin_id)};
};

// The key here is providerId, the id of the parser itself, where registering and unregistering go
// by pluginId.
template <>
struct ledger_core::json::Record<pr::ParserEnableParams> {
  using R = pr::ParserEnableParams;
  static constexpr std::string_view name = "ParserEnableParams";
  static constexpr auto fields = std::tuple{field("providerId", &R::provider_id)};
};

// Either ledger or error may be missing, and so may both, without a decoding error.
// complete_parser_request accepts the same pair of optionals and settles each combination: a
// ledger wins over an error, and with neither a fixed error text is sent.
template <>
struct ledger_core::json::Record<pr::ParserResultParams> {
  using R = pr::ParserResultParams;
  static constexpr std::string_view name = "ParserResultParams";
  static constexpr auto fields = std::tuple{
      field("requestId", &R::request_id),
      field("ledger", &R::ledger).defaulted(),
      field("error", &R::error).defaulted(),
  };
};

template <>
struct ledger_core::json::Record<pr::JobParams> {
  using R = pr::JobParams;
  static constexpr std::string_view name = "JobParams";
  static constexpr auto fields = std::tuple{field("jobId", &R::job_id)};
};

// The message is optional, so progress can be reported as a bare value; jobId and progress have to
// be there each time.
template <>
struct ledger_core::json::Record<pr::JobProgressParams> {
  using R = pr::JobProgressParams;
  static constexpr std::string_view name = "JobProgressParams";
  static constexpr auto fields = std::tuple{
      field("jobId", &R::job_id),
      field("progress", &R::progress),
      field("message", &R::message).defaulted(),
  };
};

namespace ostrel::protocol {

std::string default_client() { return "ui"; }

// The body lives in this source file, so other source files can link only against the types
// instantiated below. The decoder's error is reduced to its text.
template <class T>
ledger_core::Result<T, std::string> read_params(const nlohmann::json& params) {
  auto got = ledger_core::json::decode<T>(params);
  if (!got) return ledger_core::make_unexpected(got.error().text());
  return std::move(*got);
}

// One instantiation for each parameter type. Leaving one out still compiles here but fails at link
// time wherever read_params is used with that type from another source file.
template ledger_core::Result<HelloParams, std::string> read_params(const nlohmann::json&);
template ledger_core::Result<ExecuteParams, std::string> read_params(const nlohmann::json&);
template ledger_core::Result<ApprovalResultParams, std::string> read_params(const nlohmann::json&);
template ledger_core::Result<RegisterCommandsParams, std::string> read_params(
    const nlohmann::json&);
template ledger_core::Result<UnregisterCommandsParams, std::string> read_params(
    const nlohmann::json&);
template ledger_core::Result<PluginResultParams, std::string> read_params(const nlohmann::json&);
template ledger_core::Result<ParserProviderDescriptor, std::string> read_params(
    const nlohmann::json&);
template ledger_core::Result<ParserRegisterParams, std::string> read_params(const nlohmann::json&);
template ledger_core::Result<ParserUnregisterParams, std::string> read_params(
    const nlohmann::json&);
template ledger_core::Result<ParserEnableParams, std::string> read_params(const nlohmann::json&);
template ledger_core::Result<ParserResultParams, std::string> read_params(const nlohmann::json&);
template ledger_core::Result<JobParams, std::string> read_params(const nlohmann::json&);
template ledger_core::Result<JobProgressParams, std::string> read_params(const nlohmann::json&);

}  // namespace ostrel::protocol
