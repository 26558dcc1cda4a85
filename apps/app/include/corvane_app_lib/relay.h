#pragma once

// The road of every ledger command from the webview to the attached host, with one transparent
// re-attachment when the request connection turns out to be closed.

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "corvane_app_lib/api_error.h"
#include "corvane_app_lib/commands.h"
#include "ledger_commands/response.h"
#include "ledger_core/json/record.h"
#include "ostrel/protocol.h"

namespace corvane_app_lib::commands {

using ledger_commands::bus::CommandResponse;

// Sends `command` with `input` (never confirmed) on the attached host's request connection and
// answers the host's response as it came, also when it is not ok. A closed connection leads to one
// re-attachment of the same root, a reload there (unless the command loads or creates the ledger
// itself) and one more try.
Result<CommandResponse, ApiError> execute_raw(AppState& state, std::string_view command,
                                              nlohmann::json input);

// The ok response's data as T, or the ApiError of a failed relay, a failed command, missing data
// or data of the wrong shape.
Result<nlohmann::json, ApiError> execute_data(AppState& state, std::string_view command,
                                              nlohmann::json input);

template <class T>
Result<T, ApiError> execute(AppState& state, std::string_view command, nlohmann::json input) {
  auto data = execute_data(state, command, std::move(input));
  if (!data) return ledger_core::make_unexpected(std::move(data.error()));
  auto record = ledger_core::json::decode<T>(*data);
  if (!record) {
    return ledger_core::make_unexpected(
        ApiError::internal("命令输出无法解析：" + record.error().text()));
  }
  return std::move(*record);
}

// Sends one protocol request to the attached host, but only when it serves `root` (normalised and
// compared as paths); none otherwise. No reconnect.
Result<std::optional<ostrel::protocol::Response>, ApiError> request_current_host(
    AppState& state, std::string_view root, std::string_view method, nlohmann::json params);

}  // namespace corvane_app_lib::commands
