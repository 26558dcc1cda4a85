#pragma once

// The plugin catalog read from ".ledger/market/cache/official.json", the building of such catalog
// index files from a folder of packages, and the export of a plugin folder as a package file.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "ledger_commands/dto/market.h"
#include "ledger_commands/error.h"
#include "ledger_commands/market/config.h"
#include "ledger_commands/market/package.h"
#include "ledger_core/assets/ledger_assets.h"
#include "ledger_core/result.h"

namespace ledger_commands::market {

// The cached catalog joined with the lock file and the gate. Whatever is wrong with the three
// files gives a smaller or empty catalog; no path fails.
Result<dto::MarketCatalogResponse, error::CommandError> catalog(
    const ledger_core::assets::LedgerAssets& assets);

// One index element as a catalog row: none when its id or name is not a text or no version
// remains. `installed_version` and `enabled` are left for the caller.
std::optional<dto::MarketPlugin> index_to_catalog(const nlohmann::json& element);

// Prepares every folder and ".tarnplugin" file directly in `packages` (failures are passed
// over), groups them by plugin id and writes the index document to `output` in place, creating
// its missing parent folders. Answers the document.
Result<nlohmann::json, error::CommandError> build_index(const std::filesystem::path& packages,
                                                        const std::filesystem::path& output,
                                                        std::string_view name,
                                                        const MarketConfig& settings);

// Packs a plugin folder (top-level "data.json" and "settings.json" left out) into a
// deterministic package file at `output`, written in place, then inspects the written file.
Result<PackageInspection, error::CommandError> pack(const std::filesystem::path& plugin_folder,
                                                    const std::filesystem::path& output,
                                                    const MarketConfig& settings);

}  // namespace ledger_commands::market
