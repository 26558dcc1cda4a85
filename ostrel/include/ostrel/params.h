#pragma once

// The parameter records of the host methods. The host reads a request's "params" into the record
// of its method; clients write params as plain JSON objects with these keys.
//
// Each record reads from a JSON object (members by key, unknown keys ignored, missing required
// members reported in declaration order) or from an array holding the members by position (it may
// stop early only where every remaining member has a default). Any other value fails with
// "invalid type: {}, expected struct {}".

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ledger_commands/descriptor.h"
#include "ledger_commands/response.h"
#include "ledger_core/engine/parsed.h"
#include "ledger_core/result.h"

namespace ostrel::protocol {

// The client name assumed when "hello" names none.
std::string default_client();

// "hello".
struct HelloParams {
  std::string token;
  std::string client = default_client();
  std::uint32_t api_version = 0;
  std::vector<std::string> scopes;
};

// "execute".
struct ExecuteParams {
  std::string command;
  nlohmann::json input;
  bool dry_run = false;
  bool confirmed = false;
};

// "approval.result".
struct ApprovalResultParams {
  std::uint64_t request_id = 0;
  bool approved = false;
};

// "plugin.register_commands".
struct RegisterCommandsParams {
  std::string plugin_id;
  std::vector<ledger_commands::descriptor::CommandDescriptor> commands;
};

// "plugin.unregister_commands".
struct UnregisterCommandsParams {
  std::string plugin_id;
};

// "plugin.result".
struct PluginResultParams {
  std::uint64_t request_id = 0;
  ledger_commands::bus::CommandResponse response;
};

// The parser provider that a front-end plugin announces.
struct ParserProviderDescriptor {
  std::string id;
  std::string version;
  std::uint32_t api_version = 0;
};

// "parser.register".
struct ParserRegisterParams {
  std::string plugin_id;
  ParserProviderDescriptor provider;
};

// "parser.unregister".
struct ParserUnregisterParams {
  std::string plugin_id;
};

// "parser.enable".
struct ParserEnableParams {
  std::string provider_id;
};

// "parser.result". The plugin's parsed ledger is decoded and checked for form while the params
// are read, so a malformed model is refused before any waiting parse is touched.
struct ParserResultParams {
  std::uint64_t request_id = 0;
  std::optional<ledger_core::engine::parsed::ParsedLedger> ledger;
  std::optional<std::string> error;
};

// "job.get" and "job.cancel".
struct JobParams {
  std::uint64_t job_id = 0;
};

// "job.progress".
struct JobProgressParams {
  std::uint64_t job_id = 0;
  double progress = 0.0;
  std::optional<std::string> message;
};

// Reads the params value of a request into the record T (one of the records above); the error is
// the reader's text without a position.
template <class T>
ledger_core::Result<T, std::string> read_params(const nlohmann::json& params);

}  // namespace ostrel::protocol
