/*
 * Declares the functions that carry out the bus's commands, all with one signature so that a
 * single table can hold them as plain function pointers. A dispatcher calls find with the command
 * id, then calls the result with the bus, the JSON input and the caller's context. State such as
 * the loaded ledger lives in the bus, not here. A handler answers with an Outcome or a
 * CommandError.
 */
#pragma once

// The per-command handlers of the bus's dispatch, one table entry per served id.

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "ledger_commands/bus.h"

namespace ledger_commands::bus {

// The core catalogue, built on first use and shared by every later call.
const std::vector<descriptor::CommandDescriptor>& core_catalogue();

// Has no data members and needs no instance: what a call works on arrives in its arguments.
struct Handlers {
  using Answer = Result<Outcome, error::CommandError>;
  using Handler = Answer (*)(CommandBus&, nlohmann::json, const context::CommandContext&);

  // The handler of `id` (exact, byte-wise), or null.
  static const Handler* find(std::string_view id);

  // Reads.
  static Answer load(CommandBus&, nlohmann::json, const context::CommandContext&);
  // Ignores its input, like diagnostics, doctor and capabilities.
  static Answer accounts(CommandBus&, nlohmann::json, const context::CommandContext&);
  static Answer balance(CommandBus&, nlohmann::json, const context::CommandContext&);
  // The start date is optional; missing or empty text leaves the list without a lower bound.
  static Answer entries(CommandBus&, nlohmann::json, const context::CommandContext&);
  // Asks the engine for the comparison and calls no write method.
  static Answer preview_calibration(CommandBus&, nlohmann::json, const context::CommandContext&);
  static Answer diagnostics(CommandBus&, nlohmann::json, const context::CommandContext&);
  // Answers even when no ledger is loaded, so it can be used before core.load.
  static Answer doctor(CommandBus&, nlohmann::json, const context::CommandContext&);
  // The answer depends on the caller: the catalogue is filtered by its context.
  static Answer capabilities(CommandBus&, nlohmann::json, const context::CommandContext&);

  // Writes.
  static Answer init_ledger(CommandBus&, nlohmann::json, const context::CommandContext&);
  static Answer add_entry(CommandBus&, nlohmann::json, const context::CommandContext&);
  static Answer create_account(CommandBus&, nlohmann::json, const context::CommandContext&);
  static Answer update_account(CommandBus&, nlohmann::json, const context::CommandContext&);
  static Answer rename_account(CommandBus&, nlohmann::json, const context::CommandContext&);
  static Answer close_account(CommandBus&, nlohmann::json, const context::CommandContext&);
  static Answer reopen_account(CommandBus&, nlohmann::json, const context::CommandContext&);
  // The input amounts are parsed before the writer is asked for, so a bad split stops the whole
  // command.
  static Answer calibrate(CommandBus&, nlohmann::json, const context::CommandContext&);
  // Takes the calibration day, not the day of the balance assertion.
  static Answer remove_pad(CommandBus&, nlohmann::json, const context::CommandContext&);

  // Raw files.
  static Answer file_read(CommandBus&, nlohmann::json, const context::CommandContext&);
  static Answer file_write(CommandBus&, nlohmann::json, const context::CommandContext&);
  static Answer file_delete(CommandBus&, nlohmann::json, const context::CommandContext&);
  // Shares the signature of the other handlers so that its table row needs no adapter.
  static Answer file_rename(CommandBus&, nlohmann::json, const context::CommandContext&);

  // Plugin packages.
  static Answer plugin_state(CommandBus&, nlohmann::json, const context::CommandContext&);
  static Answer market_catalog(CommandBus&, nlohmann::json, const context::CommandContext&);
  static Answer plugin_install(CommandBus&, nlohmann::json, const context::CommandContext&);
  static Answer plugin_update(CommandBus&, nlohmann::json, const context::CommandContext&);
  static Answer plugin_uninstall(CommandBus&, nlohmann::json, const context::CommandContext&);
  // Doesn't use the caller's context, unlike install, update and uninstall.
  static Answer plugin_set_enabled(CommandBus&, nlohmann::json, const context::CommandContext&);

  // The writer whether readable or not: only a missing ledger is refused.
  static Result<ledger_core::write::Writer*, error::CommandError> present_writer(CommandBus& bus);
};

}  // namespace ledger_commands::bus
