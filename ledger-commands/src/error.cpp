/*
 * Factories for command errors, each pairing a stable code with a readable message and leaving the
 * third, optional member empty.
 */
#include "ledger_commands/error.h"

#include <utility>

namespace ledger_commands::error {

CommandError CommandError::make(std::string_view code, std::string_view message) {
  return CommandError{std::string(code), std::string(message), std::nullopt};
}

CommandError CommandError::internal(std::string message) {
  return CommandError{"internal_error", std::move(message), std::nullopt};
}

CommandError CommandError::invalid_argument(std::string message) {
  return CommandError{"invalid_argument", std::move(message), std::nullopt};
}

// The requested id is put into the message, so the caller can see which command was not
// recognised.
CommandError CommandError::command_not_found(std::string_view id) {
  return CommandError{"command_not_found", "未知命令：" + std::string(id), std::nullopt};
}

CommandError CommandError::ledger_not_loaded() {
  return CommandError{"ledger_not_loaded", "尚未打开账本，请先执行 core.load", std::nullopt};
}

// Keeps the engine's own code instead of mapping it to one of the codes above.
CommandError CommandError::from_engine(const ledger_core::engine::error::EngineError& error) {
  return CommandError{std::string(error.code().to_string()), error.message(), std::nullopt};
}

}  // namespace ledger_commands::error
