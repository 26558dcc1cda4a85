/*
 * Writes an ApiError to a stream with its code and message in quotes.
 */
#include "corvane_app_lib/commands/api_error.h"

#include <ostream>

namespace corvane_app_lib::commands {

std::ostream& operator<<(std::ostream& os, const ApiError& error) {
  return os << "ApiError { code: \"" << error.code << "\", message: \"" << error.message << "\" }";
}

}  // namespace corvane_app_lib::commands
