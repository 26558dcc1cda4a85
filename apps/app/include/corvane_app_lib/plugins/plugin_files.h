#pragma once

// The files of front-end plugins in ".ledger/plugins/<id>/": the script "main.js" (read only) and
// the two JSON files "data.json" and "settings.json".

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "corvane_app_lib/api_error.h"
#include "ledger_core/assets/ledger_assets.h"
#include "ledger_core/io_error.h"
#include "ledger_core/result.h"

namespace corvane_app_lib::plugins {

using commands::ApiError;
using ledger_core::Result;
using ledger_core::assets::LedgerAssets;

inline constexpr std::uint64_t kMaxScriptBytes = 4194304;

// The plugin id rule: 1 to 64 bytes, the first an ASCII letter or digit, the others ASCII
// letters, digits, "-", "." or "_".
bool is_plugin_id(std::string_view id);
// Nothing, or ("invalid_plugin_id", "非法插件 id：{id}").
Result<void, ApiError> validate_plugin_id(std::string_view id);

// ("path_outside_ledger", "路径越界：{rel}") for a refused path (permission denied), else
// ("plugin_unavailable", "{rel}：{error}").
ApiError asset_error(const std::filesystem::path& rel, const ledger_core::IoError& error);

// The JSON value stored in the plugin's `file`; null when the file is missing (a link anywhere on
// its path counts as missing); content that is not JSON gives (`invalid_code`,
// "插件数据不是合法 JSON：{}").
Result<nlohmann::json, ApiError> load_json(const LedgerAssets& assets, std::string_view plugin_id,
                                           std::string_view file, std::string_view invalid_code);
// Replaces the plugin's `file` with the value, pretty-printed, keys in byte order; the plugin's
// folder is created when missing. A value nested deeper than the next load could read is refused
// with ("invalid_argument", "插件数据嵌套过深：最多 127 层"); a file reached through a link below
// the ledger root (which the load reads as missing) with ("plugin_unavailable",
// "plugins/{id}/{file}：不跟随符号链接"), or ("path_outside_ledger", …) when the link leads out
// of the ledger; nothing is written.
Result<void, ApiError> save_json(const LedgerAssets& assets, std::string_view plugin_id,
                                 std::string_view file, const nlohmann::json& value);
// The text of the plugin's "main.js" (at most kMaxScriptBytes, never read further than one byte
// past it); a missing script, or one reached through a link, is an error.
Result<std::string, ApiError> plugin_script_impl(const LedgerAssets& assets,
                                                 std::string_view plugin_id);

Result<nlohmann::json, ApiError> plugin_data_load_impl(const LedgerAssets& assets,
                                                       std::string_view plugin_id);
Result<nlohmann::json, ApiError> plugin_settings_load_impl(const LedgerAssets& assets,
                                                           std::string_view plugin_id);
Result<void, ApiError> plugin_data_save_impl(const LedgerAssets& assets, std::string_view plugin_id,
                                             const nlohmann::json& value);
Result<void, ApiError> plugin_settings_save_impl(const LedgerAssets& assets,
                                                 std::string_view plugin_id,
                                                 const nlohmann::json& value);

}  // namespace corvane_app_lib::plugins
