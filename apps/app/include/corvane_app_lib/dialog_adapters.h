#pragma once

// The ledger-folder and plugin package dialogs of the front end.

#include "corvane_app_lib/dispatch.h"

namespace corvane_app_lib::commands {

// Registers `pick_ledger_dir`, `plugin_import_dialog` and `plugin_update_dialog`.
void register_dialog_commands(dispatch::Dispatcher& dispatcher);

}  // namespace corvane_app_lib::commands
