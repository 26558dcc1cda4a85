/*
 * Builds the ApiError values, a code and a message, that commands return on failure, either from
 * errors of other layers or with a fixed code. to_json gives the object that a Rejection carries
 * as text.
 */
#include "corvane_app_lib/api_error.h"

#include <ostream>

namespace corvane_app_lib::commands {

ApiError ApiError::make(std::string_view code, std::string_view message) {
  return ApiError{std::string(code), std::string(message)};
}

std::ostream& operator<<(std::ostream& os, const ApiError& error) {
  return os << "ApiError { code: \"" << error.code << "\", message: \"" << error.message << "\" }";
}

ApiError ApiError::from_command(const ledger_commands::error::CommandError& error) {
  return ApiError{error.code, error.message};
}

ApiError ApiError::from_host(const ostrel::error::HostError& error) {
  return ApiError{std::string(error.code()), error.message()};
}

// Shares the code internal_error with internal(), so a caller that branches on the code cannot
// tell the two apart; only the message differs.
ApiError ApiError::invalid_input(std::string_view encoder_text) {
  return ApiError{"internal_error", "无法编码命令参数：" + std::string(encoder_text)};
}

ApiError ApiError::ledger_not_loaded() {
  return ApiError{"ledger_not_loaded", "尚未打开账本，请先选择账本"};
}

ApiError ApiError::state_unavailable() {
  return ApiError{"state_unavailable", "账本状态不可用，请重新打开账本"};
}

ApiError ApiError::host_unavailable(std::string message) {
  return ApiError{"host_unavailable", std::move(message)};
}

ApiError ApiError::internal(std::string message) {
  return ApiError{"internal_error", std::move(message)};
}

// For what = "参数" and levels = 64 the message is "参数嵌套过深：最多 64 层".
ApiError ApiError::too_deep(std::string_view what, std::size_t levels) {
  return ApiError{"invalid_argument",
                  std::string(what) + "嵌套过深：最多 " + std::to_string(levels) + " 层"};
}

nlohmann::json ApiError::to_json() const {
  return nlohmann::json{{"code", code}, {"message", message}};
}

}  // namespace corvane_app_lib::commands
