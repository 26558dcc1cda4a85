#pragma once

// What front-end plugins send to the host: registrations of their commands and parser providers,
// switching the plugin parser, job progress (all on the attached host's request connection), and
// the answers to the host's questions (each on a fresh connection of its own).

#include "corvane_app_lib/dispatch.h"

namespace corvane_app_lib::commands {

// Registers the eight registration relays and the three reply relays.
void register_plugin_relays(dispatch::Dispatcher& dispatcher);

}  // namespace corvane_app_lib::commands
