#pragma once

// Listing and switching installed plugins from the application's own process, over the same
// ".ledger" files as the host (the package manager serialises their read-modify-writes).

#include <string_view>

#include "corvane_app_lib/api_error.h"
#include "ledger_commands/dto/plugin.h"
#include "ledger_core/assets/ledger_assets.h"
#include "ledger_core/result.h"

namespace corvane_app_lib::plugins {

using commands::ApiError;
using ledger_commands::dto::PluginStateResponse;
using ledger_core::Result;

PluginStateResponse plugins_state_impl(const ledger_core::assets::LedgerAssets& assets);
// Switches one plugin; the package manager checks the id with its own codes.
Result<PluginStateResponse, ApiError> plugin_set_enabled_impl(
    const ledger_core::assets::LedgerAssets& assets, std::string_view id, bool enabled);
// Switches the load gate's master switch.
Result<PluginStateResponse, ApiError> plugins_set_enabled_impl(
    const ledger_core::assets::LedgerAssets& assets, bool enabled);

}  // namespace corvane_app_lib::plugins
