#pragma once

// Installing, updating and uninstalling plugins in ".ledger/plugins", and listing and switching
// them. A new version is assembled in a staging folder beside the plugin folder and swapped in by
// two renames, the old version parked in a backup folder until the lock file is written, so a
// failure at any step leaves the previous version complete. An uninstall moves the plugin folder
// out of the way in one rename before anything is removed. Each change keeps "plugins.lock.json"
// and "plugins.json" in step under the shared plugin-files lock and appends a line to
// "logs/plugin-install.log". All answers are the new plugin state or a CommandError.
//
// Before its commit, a change writes what it is about to do beside its folders (".intent-<id>-
// <pid>-<n>" in "plugins"). Every package operation (install, update, uninstall, switching) first
// finishes or takes back the changes of processes that are gone and removes their staging and
// backup folders and temporary files, so that after a process is killed at any moment a plugin
// is, from the next package operation on, whole in its previous or its new version, or absent,
// with the lock file agreeing.

#include <atomic>
#include <compare>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ledger_commands/dto/plugin.h"
#include "ledger_commands/error.h"
#include "ledger_commands/market/config.h"
#include "ledger_commands/market/package.h"
#include "ledger_core/assets/ledger_assets.h"
#include "ledger_core/result.h"

namespace ledger_commands::market {

using ledger_core::assets::LedgerAssets;
using StateAnswer = Result<dto::PluginStateResponse, error::CommandError>;

// Process-wide counter of staging and backup names; one install takes two numbers.
extern std::atomic<std::uint64_t> STAGING_COUNTER;

// `prepare` the source, then install_prepared with the action "install".
StateAnswer install(const LedgerAssets& assets, const MarketConfig& settings,
                    const dto::PluginSourceInput& source, bool enable, bool allow_downgrade,
                    std::string_view principal);
// Replaces an installed plugin (a lock entry or a manifest file is enough) by a package of the
// same id and, unless `allow_downgrade`, a higher version. No `enable` keeps the plugin's switch.
StateAnswer update(const LedgerAssets& assets, const MarketConfig& settings, std::string_view id,
                   const std::optional<dto::PluginSourceInput>& source, std::optional<bool> enable,
                   bool allow_downgrade, std::string_view principal);
// Removes the plugin's folder (never through a link), its lock entry and its "disabled" entries.
// The folder leaves "plugins" in one rename first and is removed from its backup name once the
// lock file and the gate are written; what cannot be removed then is left for the next sweep.
StateAnswer uninstall(const LedgerAssets& assets, std::string_view id, std::string_view principal);
// The common second half of install and update; `action` is "install" or "update".
StateAnswer install_prepared(const LedgerAssets& assets, const MarketConfig& settings,
                             const PreparedPackage& package, bool enable, bool allow_downgrade,
                             std::string_view principal, std::string_view action);

// a against b in the version order; a text that is not SemVer (a checked first) gives
// ("market_plugin_incompatible", "版本不是 SemVer：{text}（{reason}）").
Result<std::strong_ordering, error::CommandError> compare_versions(std::string_view a,
                                                                   std::string_view b);

// Sets "time" of an object and appends the value as one compact line (keys in byte order) to
// "logs/plugin-install.log"; every failure is ignored.
void log_install(const LedgerAssets& assets, nlohmann::json value);
// The failure line {"code", "command", "id", "message", "principal", "time"}.
void log_failure(const LedgerAssets& assets, std::string_view principal, std::string_view action,
                 std::string_view id, const error::CommandError& error);

// Removes a folder of ".ledger" with everything in it, at any depth; a missing path is no error.
// A link (at the path or on the way under "plugins") is refused rather than followed.
Result<void, error::CommandError> remove_dir_all(const LedgerAssets& assets,
                                                 const std::string& path);

// Finishes or takes back what package operations of processes that are gone left half done, as
// every package operation does first, so that a reader of the plugins (the state, the host that
// loads them) sees each plugin whole and the lock file agreeing. Takes the plugin-files lock only
// when such leftovers are there; what fails is left for the next try.
void finish_interrupted_changes(const LedgerAssets& assets);

// The installed plugins: one row per valid plugin folder in id order, against the gate and the
// lock file; every problem found becomes a line of "errors". Never fails.
dto::PluginStateResponse state(const LedgerAssets& assets);
// Sets the master switch (no id) or switches one plugin on or off, then answers `state`.
StateAnswer set_enabled(const LedgerAssets& assets, const std::optional<std::string>& id,
                        bool enabled);

}  // namespace ledger_commands::market
