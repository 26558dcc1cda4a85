/*
 * Wires the application together: one function fills a dispatcher with the four groups of command
 * handlers, the other starts the job scheduler on the shared state.
 */
#include "corvane_app_lib/app.h"

#include "corvane_app_lib/adapters.h"
#include "corvane_app_lib/dialog_adapters.h"
#include "corvane_app_lib/jobs.h"
#include "corvane_app_lib/local_adapters.h"
#include "corvane_app_lib/plugin_relays.h"

namespace corvane_app_lib {

void register_all_adapters(dispatch::Dispatcher& dispatcher) {
  commands::register_host_commands(dispatcher);
  commands::register_dialog_commands(dispatcher);
  commands::register_plugin_relays(dispatcher);
  commands::register_local_commands(dispatcher);
}

void start_services(commands::AppState& state) { jobs::start_scheduler(state); }

}  // namespace corvane_app_lib
