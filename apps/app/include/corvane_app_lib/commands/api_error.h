#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "ledger_commands/error.h"

namespace corvane_app_lib::commands {

// The error of every webview command, delivered to the front end as {"code", "message"}.
struct ApiError {
  std::string code;
  std::string message;

  static ApiError make(std::string_view code, std::string_view message) {
    return ApiError{std::string(code), std::string(message)};
  }
  // The command error's code and message; its details are dropped.
  static ApiError from_command(const ledger_commands::error::CommandError& error) {
    return ApiError{error.code, error.message};
  }

  bool operator==(const ApiError&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ApiError& error);

}  // namespace corvane_app_lib::commands
