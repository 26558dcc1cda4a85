#pragma once

// The one error value of every webview command. Failures of other kinds (host client, command
// bus, encoders) are turned into it at the boundary, so the front end only ever sees
// {"code", "message"}.

#include <cstddef>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "ledger_commands/error.h"
#include "ostrel/error.h"

namespace corvane_app_lib::commands {

struct ApiError {
  std::string code;
  std::string message;

  // The given code and message.
  static ApiError make(std::string_view code, std::string_view message);

  // The command error's code and message; its details are dropped.
  static ApiError from_command(const ledger_commands::error::CommandError& error);
  // The host error's code and display text.
  static ApiError from_host(const ostrel::error::HostError& error);
  // ("internal_error", "无法编码命令参数：{}") with the encoder's text.
  static ApiError invalid_input(std::string_view encoder_text);
  // ("ledger_not_loaded", "尚未打开账本，请先选择账本").
  static ApiError ledger_not_loaded();
  // ("state_unavailable", "账本状态不可用，请重新打开账本").
  static ApiError state_unavailable();
  // ("host_unavailable", message).
  static ApiError host_unavailable(std::string message);
  // ("internal_error", message).
  static ApiError internal(std::string message);
  // ("invalid_argument", "{what}嵌套过深：最多 {levels} 层"): a JSON value that would be stored
  // deeper than the file's reader takes.
  static ApiError too_deep(std::string_view what, std::size_t levels);

  // {"code", "message"}: the value with which the webview call is rejected.
  nlohmann::json to_json() const;

  bool operator==(const ApiError&) const = default;
};

// ApiError { code: "...", message: "..." }, for test failures and diagnostics.
std::ostream& operator<<(std::ostream& os, const ApiError& error);

}  // namespace corvane_app_lib::commands
