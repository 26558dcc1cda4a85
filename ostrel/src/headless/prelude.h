#pragma once

#include <string_view>

namespace ostrel::headless {

// The script evaluated once per engine, before any plugin loads: it defines __cv_handlers,
// __cv_envelope, __cv_make_context, __cv_run_activate and __cv_dispatch on the global object.
std::string_view prelude_script();

}  // namespace ostrel::headless
