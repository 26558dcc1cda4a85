#pragma once

#include <string_view>

namespace ostrel::headless {

// The script evaluated in each plugin's context before the plugin's code: it defines
// __cv_envelope, __cv_make_context and __cv_run_activate on the context's global object, and its
// value holds the dispatcher, the context maker and the activation runner that the engine calls.
std::string_view prelude_script();

}  // namespace ostrel::headless
