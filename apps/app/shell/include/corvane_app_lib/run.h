#pragma once

// The application's life: the one place where the window shell, the shared state, the setup hook
// and the command dispatcher are put together.

#include <functional>
#include <memory>

#include "corvane_app_lib/shell/shell.h"

namespace corvane_app_lib {

// Runs the application with the embedded configuration and ends the process when the window has
// closed and the host has been released. Does not return.
[[noreturn]] void run();

// What `run` does, on a given configuration and page. The watchers of `watch` (the page title
// and the answers, which tests read) join the application's hooks; its other members are not
// used. Returns when the window has closed and the exit event was handled; false when the window
// could not be shown.
bool run_with(const shell::AppConfig& config, const shell::PageSource& page,
              shell::Hooks watch = {});

}  // namespace corvane_app_lib
