#pragma once

#include <string>

#include "ledger_commands/descriptor.h"

namespace ledger_commands::market {

// The plugin package manager's settings: the application version that a manifest's minimum
// version is checked against, and the platform the application runs on.
struct MarketConfig {
  std::string app_version = "0.1.0";
  descriptor::Platform platform = descriptor::Platform::Desktop;

  bool operator==(const MarketConfig&) const = default;
};

}  // namespace ledger_commands::market
