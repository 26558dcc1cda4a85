#pragma once

// Hands links and folders to the system's default programs: the program is started without a
// command interpreter, the text goes to it as one argument, and nobody waits for it.

#include <filesystem>
#include <string>
#include <string_view>

#include "ledger_core/result.h"

namespace corvane_app_lib::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens the link with the registered handler of its scheme; the error is the system's text.
  virtual ledger_core::Result<void, std::string> open_uri(std::string_view uri) = 0;
  // Opens the folder in the file manager.
  virtual ledger_core::Result<void, std::string> open_folder(
      const std::filesystem::path& folder) = 0;
};

// The process-wide opener over GIO's default handlers.
Opener& system_opener();

}  // namespace corvane_app_lib::platform
