/*
 * Serves the plugin commands by passing decoded requests to the market functions. Each handler
 * gets the ledger's assets from the bus and stops with the bus's error if there are none.
 * Operations that change a package end in answer(), which turns the resulting plugin state or the
 * error into the bus's form, so a client sees the new state without asking again. The two reads
 * build their Outcome themselves.
 */
#include <utility>

#include "bus/handlers.h"
#include "ledger_commands/dto/market.h"
#include "ledger_commands/dto/plugin.h"
#include "ledger_commands/market/catalog.h"
#include "ledger_commands/market/install.h"

namespace ledger_commands::bus {

using ledger_core::make_unexpected;

// The plugin package commands forward to the package manager on the loaded ledger's ".ledger";
// requests are decoded before the ledger is looked at. Install, update and uninstall record the
// caller's principal in the install log.

namespace {

// Shared ending of install, update, uninstall and set_enabled. The empty second argument means
// that no diagnostics go with the state.
Handlers::Answer answer(market::StateAnswer state) {
  if (!state) return make_unexpected(std::move(state.error()));
  return Outcome::make(*state, {});
}

}  // namespace

// The input is left unnamed because the command takes no parameters. The order matters:
// interrupted changes are finished before the state is read, or the answer would describe the
// state before that repair.
Handlers::Answer Handlers::plugin_state(CommandBus& bus, nlohmann::json,
                                        const context::CommandContext&) {
  auto assets = bus.ledger_assets();
  if (!assets) return make_unexpected(std::move(assets.error()));
  // After a package operation was killed, the state shows each plugin whole, not the half-done
  // change, even when no other package operation has come by since.
  market::finish_interrupted_changes(*assets);
  return Outcome::make(market::state(*assets), {});
}

// Reading the catalogue can fail even with a ledger loaded, so its result is checked separately
// from the assets.
Handlers::Answer Handlers::market_catalog(CommandBus& bus, nlohmann::json,
                                          const context::CommandContext&) {
  auto assets = bus.ledger_assets();
  if (!assets) return make_unexpected(std::move(assets.error()));
  auto catalog = market::catalog(*assets);
  if (!catalog) return make_unexpected(std::move(catalog.error()));
  return Outcome::make(*catalog, {});
}

// Decodes the input first, so a malformed request gets its own error even when no ledger is
// loaded. The request object stays alive until install returns, as its fields are passed straight
// from it.
Handlers::Answer Handlers::plugin_install(CommandBus& bus, nlohmann::json input,
                                          const context::CommandContext& caller) {
  auto request = parse_input<dto::PluginInstallRequest>(std::move(input));
  if (!request) return make_unexpected(std::move(request.error()));
  auto assets = bus.ledger_assets();
  if (!assets) return make_unexpected(std::move(assets.error()));
  return answer(market::install(*assets, bus.market(), request->source, request->enable,
                                request->allow_downgrade, context::to_string(caller.principal)));
}

Handlers::Answer Handlers::plugin_update(CommandBus& bus, nlohmann::json input,
                                         const context::CommandContext& caller) {
  auto request = parse_input<dto::PluginUpdateRequest>(std::move(input));
  if (!request) return make_unexpected(std::move(request.error()));
  auto assets = bus.ledger_assets();
  if (!assets) return make_unexpected(std::move(assets.error()));
  // Takes the plugin id as well as a source, whereas install is given a source and no id.
  return answer(market::update(*assets, bus.market(), request->id, request->source, request->enable,
                               request->allow_downgrade, context::to_string(caller.principal)));
}

// Needs just the id from the request; the bus's market object isn't passed, unlike in install and
// update.
Handlers::Answer Handlers::plugin_uninstall(CommandBus& bus, nlohmann::json input,
                                            const context::CommandContext& caller) {
  auto request = parse_input<dto::PluginIdRequest>(std::move(input));
  if (!request) return make_unexpected(std::move(request.error()));
  auto assets = bus.ledger_assets();
  if (!assets) return make_unexpected(std::move(assets.error()));
  return answer(market::uninstall(*assets, request->id, context::to_string(caller.principal)));
}

// The caller's context is unnamed and no principal is passed on, so this operation gives the
// market function nothing to attribute the change to.
Handlers::Answer Handlers::plugin_set_enabled(CommandBus& bus, nlohmann::json input,
                                              const context::CommandContext&) {
  auto request = parse_input<dto::PluginSetEnabledRequest>(std::move(input));
  if (!request) return make_unexpected(std::move(request.error()));
  auto assets = bus.ledger_assets();
  if (!assets) return make_unexpected(std::move(assets.error()));
  return answer(market::set_enabled(*assets, request->id, request->enabled));
}

}  // namespace ledger_commands::bus
