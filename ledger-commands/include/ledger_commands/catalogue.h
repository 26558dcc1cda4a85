#pragma once

// The core command catalogue: every "core." command with its descriptor, the host's own command,
// and the builders that give each kind of command its fixed flags.

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "ledger_commands/descriptor.h"
#include "ledger_core/json/record.h"

namespace ledger_commands::descriptor {

// The root JSON Schema (draft-07) document of a contract record, or of a list of row records
// ("Array_of_" + row name), as a JSON value. Each call builds its own definitions.
template <class T>
nlohmann::json schema() {
  return ledger_core::json::schema<T>();
}

// A read command: scope "ledger:read", headless, interactive "none", idempotent.
CommandDescriptor read_command(std::string_view id, std::string_view title,
                               std::string_view description, nlohmann::json input_schema,
                               nlohmann::json output_schema);
// A ledger write command: the given scope, headless, interactive "confirm".
CommandDescriptor write_command(std::string_view id, std::string_view title,
                                std::string_view description, nlohmann::json input_schema,
                                nlohmann::json output_schema, Scope scope, bool idempotent);
// A raw file command: scope "file:write", not headless, interactive "none".
CommandDescriptor file_command(std::string_view id, std::string_view title,
                               std::string_view description, nlohmann::json input_schema,
                               nlohmann::json output_schema, bool idempotent);
// A plugin package command: scope "plugin:manage", headless, interactive "none".
// Every builder offers all three platforms, is not long-running and has version 1.
CommandDescriptor manage_command(std::string_view id, std::string_view title,
                                 std::string_view description, nlohmann::json input_schema,
                                 nlohmann::json output_schema, bool idempotent);

// The 27 core descriptors in catalogue order, from "core.load" to "core.capabilities". The caller
// owns the returned list.
std::vector<CommandDescriptor> core_descriptors();

// The one command the host answers itself: "core.host_status".
std::vector<CommandDescriptor> host_descriptors();

}  // namespace ledger_commands::descriptor
