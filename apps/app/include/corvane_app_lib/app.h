#pragma once

// What the application puts behind its window: every command adapter, and the services the setup
// hook starts.

#include <memory>

#include "corvane_app_lib/app_handle.h"
#include "corvane_app_lib/commands.h"
#include "corvane_app_lib/dispatch.h"

namespace corvane_app_lib {

// Registers the adapter of every command the application serves.
void register_all_adapters(dispatch::Dispatcher& dispatcher);

// Starts the services that run beside the window once it exists (the job scheduler, once per
// process). `state` must live as long as the process and already hold the application handle.
void start_services(commands::AppState& state);

}  // namespace corvane_app_lib
