#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "ledger_core/engine/error.h"
#include "ledger_core/json/record.h"

namespace ledger_commands::error {

// The one error value of every command: a machine-readable code, a message for people and
// optional structured details that readers keep as they arrive.
struct CommandError {
  std::string code;
  std::string message;
  std::optional<nlohmann::json> details;

  // The given code and message.
  static CommandError make(std::string_view code, std::string_view message);
  // "internal_error" with the message.
  static CommandError internal(std::string message);
  // "invalid_argument" with the message.
  static CommandError invalid_argument(std::string message);
  // "command_not_found" with "未知命令：" followed by the id as given.
  static CommandError command_not_found(std::string_view id);
  // "ledger_not_loaded" with "尚未打开账本，请先执行 core.load".
  static CommandError ledger_not_loaded();
  // The engine error's code (by its kind) and its English display text.
  static CommandError from_engine(const ledger_core::engine::error::EngineError& error);

  bool operator==(const CommandError&) const = default;
};

}  // namespace ledger_commands::error

// Written as "code", "message" and, only when set, "details"; read from an object (a null
// "details" reads as none) or from an array of exactly three elements.
template <>
struct ledger_core::json::Record<ledger_commands::error::CommandError> {
  using T = ledger_commands::error::CommandError;
  static constexpr std::string_view name = "CommandError";
  static constexpr auto fields = std::tuple{
      field("code", &T::code),
      field("message", &T::message),
      field("details", &T::details).omit_if_none(),
  };
};
