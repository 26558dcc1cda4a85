#include "corvane_app_lib/app.h"

#include "corvane_app_lib/adapters.h"
#include "corvane_app_lib/dialog_adapters.h"
#include "corvane_app_lib/plugin_relays.h"

namespace corvane_app_lib {

void register_all_adapters(dispatch::Dispatcher& dispatcher) {
  commands::register_host_commands(dispatcher);
  commands::register_dialog_commands(dispatcher);
  commands::register_plugin_relays(dispatcher);
}

void start_services(std::shared_ptr<AppHandle> /*handle*/) {}

}  // namespace corvane_app_lib
