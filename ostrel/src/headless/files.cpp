/*
 * Turns an errno value into message text through the standard generic category.
 */
#include "headless/files.h"

#include <system_error>

namespace ostrel::headless {

std::string system_text(int err) { return std::generic_category().message(err); }

}  // namespace ostrel::headless
