#pragma once

// How the application's local services reach a ledger sent by the front end: its metadata folder
// and its per-device state folder.

#include <filesystem>
#include <string_view>

#include "corvane_app_lib/api_error.h"
#include "ledger_core/assets/ledger_assets.h"
#include "ledger_core/result.h"

namespace corvane_app_lib::state {

using commands::ApiError;
using ledger_core::Result;
using ledger_core::assets::LedgerAssets;

// The ".ledger" folder of `root` over a freshly opened store; a store that cannot be opened
// (an empty root among others) gives ("ledger_unavailable", "无法打开账本目录：{}").
Result<LedgerAssets, ApiError> ledger_assets(std::string_view root);

// The per-device state folder of the ledger at `root` (its canonical form), created with every
// missing parent (new folders private to the user). A root that cannot be canonicalised gives
// ("ledger_unavailable", "无法读取账本目录：{}"); a folder that cannot be created
// ("state_dir_unavailable", "无法创建设备运行态目录：{}").
Result<std::filesystem::path, ApiError> remember(std::string_view root);

}  // namespace corvane_app_lib::state
