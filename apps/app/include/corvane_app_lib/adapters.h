#pragma once

// The webview commands that go to the attached host: the ledger commands, the raw command and the
// plugin file commands.

#include "corvane_app_lib/dispatch.h"

namespace corvane_app_lib::commands {

// Registers the host-bound ledger and file commands with the dispatcher.
void register_host_commands(dispatch::Dispatcher& dispatcher);

}  // namespace corvane_app_lib::commands
