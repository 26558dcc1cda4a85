#include "corvane_app_lib/package_dialogs.h"

#include <memory>

#include "corvane_app_lib/plugins/plugin_files.h"
#include "ledger_commands/market/catalog.h"
#include "ledger_commands/market/files.h"
#include "ledger_core/store/local_store.h"
#include "ledger_core/unicode.h"

namespace corvane_app_lib::commands {

namespace fs = std::filesystem;
using ledger_core::make_unexpected;

namespace {

std::vector<DialogFilter> package_filter() {
  return {DialogFilter{"Tarnwick插件包", {"tarnplugin"}}};
}

}  // namespace

ApiError cancelled_dialog() { return ApiError::make("dialog_cancelled", "用户取消了选择"); }

Result<fs::path, ApiError> pick_plugin_package(AppHandle& dialogs) {
  auto choice = dialogs.pick_file(DialogRequest{"选择插件包", package_filter()});
  if (!choice)
    return make_unexpected(ApiError::make("invalid_path", "无法读取所选文件：" + choice.error()));
  if (!*choice) return make_unexpected(cancelled_dialog());
  return std::move(**choice);
}

Result<std::string, ApiError> plugin_export_dialog(AppHandle& dialogs, AppState& state,
                                                   std::string_view id) {
  // This runs on the main thread: the root is read without the attached-host lock, which a
  // request to a host that stopped answering may hold for a long time.
  if (state.host_lock_poisoned()) return make_unexpected(ApiError::state_unavailable());
  const std::optional<fs::path> attached = state.attached_root();
  if (!attached) return make_unexpected(ApiError::ledger_not_loaded());
  const fs::path root = *attached;
  auto store = ledger_core::store::LocalStore::create(root);
  if (!store) {
    return make_unexpected(
        ApiError::make("ledger_unavailable", "无法打开账本目录：" + store.error().message));
  }
  const ledger_core::assets::LedgerAssets assets(
      std::shared_ptr<ledger_core::store::Store>(std::move(*store)));
  // Only an id of the plugin id rule names a plugin folder ("demo/" or ".." name none), and a
  // manifest reached through a link is no installed plugin's.
  const std::string plugin(id);
  if (!plugins::is_plugin_id(plugin) ||
      !assets.is_placed_file(fs::path("plugins") / plugin / "manifest.json")) {
    return make_unexpected(ApiError::make("plugin_not_found", "插件未安装：" + plugin));
  }
  const auto lock = ledger_commands::market::read_lock(assets);
  const auto entry = lock.plugins.find(plugin);
  const std::string version = entry != lock.plugins.end() ? entry->second.version : "0.0.0";

  auto choice = dialogs.save_file(
      DialogRequest{"导出插件包", package_filter(), plugin + "-" + version + ".tarnplugin"});
  if (!choice)
    return make_unexpected(ApiError::make("invalid_path", "无法读取所选路径：" + choice.error()));
  if (!*choice) return make_unexpected(cancelled_dialog());
  fs::path output = std::move(**choice);
  if (!output.has_extension()) output.replace_extension("tarnplugin");

  auto packed = ledger_commands::market::pack(assets.display_path(fs::path("plugins") / plugin),
                                              output, ledger_commands::market::MarketConfig{});
  if (!packed) return make_unexpected(ApiError::from_command(packed.error()));
  return ledger_core::unicode::to_utf8_lossy(output.native());
}

}  // namespace corvane_app_lib::commands
