/*
 * Looks up the function that serves a command id and gives handlers access to the bus's current
 * writer. The ids and functions sit in one table, built on the first lookup; the caller gets a
 * pointer into it, or null for an id it doesn't hold. To add a command, declare it in Handlers,
 * define it and give it a row here, since an id without a row isn't found.
 */
#include "bus/handlers.h"

#include <map>

namespace ledger_commands::bus {

const Handlers::Handler* Handlers::find(std::string_view id) {
  // Initialised once, even when first calls race, and not changed afterwards, so returned pointers
  // stay valid. The keys are views of string literals, which outlive the table.
  static const std::map<std::string_view, Handler, std::less<>> table{
      {"core.load", &Handlers::load},
      {"core.accounts", &Handlers::accounts},
      {"core.balance", &Handlers::balance},
      {"core.entries", &Handlers::entries},
      {"core.preview_calibration", &Handlers::preview_calibration},
      {"core.diagnostics", &Handlers::diagnostics},
      {"core.doctor", &Handlers::doctor},
      {"core.capabilities", &Handlers::capabilities},
      {"core.init_ledger", &Handlers::init_ledger},
      {"core.add_entry", &Handlers::add_entry},
      {"core.create_account", &Handlers::create_account},
      {"core.update_account", &Handlers::update_account},
      {"core.rename_account", &Handlers::rename_account},
      {"core.close_account", &Handlers::close_account},
      {"core.reopen_account", &Handlers::reopen_account},
      {"core.calibrate", &Handlers::calibrate},
      {"core.remove_pad", &Handlers::remove_pad},
      {"core.file_read", &Handlers::file_read},
      {"core.file_write", &Handlers::file_write},
      {"core.file_delete", &Handlers::file_delete},
      {"core.file_rename", &Handlers::file_rename},
      {"core.plugin_state", &Handlers::plugin_state},
      {"core.market_catalog", &Handlers::market_catalog},
      {"core.plugin_install", &Handlers::plugin_install},
      {"core.plugin_update", &Handlers::plugin_update},
      {"core.plugin_uninstall", &Handlers::plugin_uninstall},
      {"core.plugin_set_enabled", &Handlers::plugin_set_enabled},
  };
  auto it = table.find(id);
  return it == table.end() ? nullptr : &it->second;
}

Result<ledger_core::write::Writer*, error::CommandError> Handlers::present_writer(CommandBus& bus) {
  // The bus keeps ownership of the writer. Don't hold the returned pointer across a load, which
  // replaces the writer.
  if (bus.writer_ == nullptr)
    return ledger_core::make_unexpected(error::CommandError::ledger_not_loaded());
  return bus.writer_.get();
}

}  // namespace ledger_commands::bus
