#include "corvane_app_lib/package_dialogs.h"

#include <optional>
#include <utility>

#include "corvane_app_lib/plugins/plugin_files.h"
#include "corvane_app_lib/state.h"
#include "ledger_commands/market/catalog.h"
#include "ledger_commands/market/config.h"
#include "ledger_commands/market/files.h"

namespace corvane_app_lib::commands {

namespace fs = std::filesystem;
using ledger_core::make_unexpected;

namespace {

constexpr std::string_view kExtension = "tarnplugin";

DialogFilter package_filter() { return DialogFilter{"Tarnwick插件包", {std::string(kExtension)}}; }

}  // namespace

ApiError cancelled_dialog() { return ApiError::make("dialog_cancelled", "用户取消了选择"); }

Result<fs::path, ApiError> pick_plugin_package(AppHandle& dialogs) {
  auto choice = dialogs.pick_file(DialogRequest{"选择插件包", {package_filter()}});
  if (!choice) {
    return make_unexpected(ApiError::make("invalid_path", "无法读取所选文件：" + choice.error()));
  }
  if (!choice->has_value()) return make_unexpected(cancelled_dialog());
  return std::move(**choice);
}

Result<std::string, ApiError> plugin_export_dialog(AppHandle& dialogs, AppState& state,
                                                   std::string_view id) {
  fs::path root;
  {
    auto guard = lock_state(state);
    if (!guard) return make_unexpected(std::move(guard.error()));
    if (!guard->slot()) return make_unexpected(ApiError::ledger_not_loaded());
    root = guard->slot()->root;
  }
  auto assets = state::ledger_assets(root.string());
  if (!assets) return make_unexpected(std::move(assets.error()));
  const fs::path plugin = fs::path("plugins") / std::string(id);
  // An id outside the plugin id rule names no installed plugin, whatever folder it would reach.
  if (!plugins::is_plugin_id(id) || !assets->is_file(plugin / "manifest.json")) {
    return make_unexpected(ApiError::make("plugin_not_found", "插件未安装：" + std::string(id)));
  }
  const auto lock = ledger_commands::market::read_lock(*assets);
  const auto entry = lock.plugins.find(std::string(id));
  const std::string version = entry == lock.plugins.end() ? "0.0.0" : entry->second.version;

  auto choice = dialogs.save_file(DialogRequest{
      "导出插件包", {package_filter()}, std::string(id) + "-" + version + ".tarnplugin"});
  if (!choice) {
    return make_unexpected(ApiError::make("invalid_path", "无法读取所选路径：" + choice.error()));
  }
  if (!choice->has_value()) return make_unexpected(cancelled_dialog());
  fs::path target = std::move(**choice);
  if (!target.has_extension()) target.replace_extension(kExtension);

  auto packed = ledger_commands::market::pack(root / ".ledger" / plugin, target,
                                              ledger_commands::market::MarketConfig{});
  if (!packed) return make_unexpected(ApiError::from_command(packed.error()));
  return target.string();
}

}  // namespace corvane_app_lib::commands
