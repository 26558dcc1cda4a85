/*
 * Passes the app's plugin switch requests to the market commands in ledger_commands. Both setters
 * share one helper, which turns a command error into an ApiError, while the plain state query has
 * no error path.
 */
#include "corvane_app_lib/plugins/package_state.h"

#include <optional>
#include <string>

#include "ledger_commands/market/install.h"

namespace corvane_app_lib::plugins {

namespace {

// An `id` of nullopt is how the setter that names no plugin calls this; the other one passes its
// id on.
Result<PluginStateResponse, ApiError> switched(const ledger_core::assets::LedgerAssets& assets,
                                               const std::optional<std::string>& id, bool enabled) {
  auto answer = ledger_commands::market::set_enabled(assets, id, enabled);
  if (!answer) return ledger_core::make_unexpected(ApiError::from_command(answer.error()));
  return std::move(*answer);
}

}  // namespace

PluginStateResponse plugins_state_impl(const ledger_core::assets::LedgerAssets& assets) {
  return ledger_commands::market::state(assets);
}

Result<PluginStateResponse, ApiError> plugin_set_enabled_impl(
    const ledger_core::assets::LedgerAssets& assets, std::string_view id, bool enabled) {
  return switched(assets, std::string(id), enabled);
}

Result<PluginStateResponse, ApiError> plugins_set_enabled_impl(
    const ledger_core::assets::LedgerAssets& assets, bool enabled) {
  return switched(assets, std::nullopt, enabled);
}

}  // namespace corvane_app_lib::plugins
