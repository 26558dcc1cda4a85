#pragma once

// The webview commands served inside the application by its local services: dialogs and picked
// files, links, secrets, jobs, the application log, snippets, the interface state, plugin files
// and the plugin switches.

#include "corvane_app_lib/dispatch.h"

namespace corvane_app_lib::commands {

// Registers the adapters of the local services with the dispatcher.
void register_local_commands(dispatch::Dispatcher& dispatcher);

}  // namespace corvane_app_lib::commands
