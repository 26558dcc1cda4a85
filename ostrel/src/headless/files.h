#pragma once

// Small helpers of the plugin side.

#include <string>

namespace ostrel::headless {

// The system's text for an errno value.
std::string system_text(int err);

}  // namespace ostrel::headless
