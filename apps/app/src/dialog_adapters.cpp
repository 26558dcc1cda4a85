#include "corvane_app_lib/dialog_adapters.h"

#include <optional>
#include <string>

#include "corvane_app_lib/package_dialogs.h"
#include "corvane_app_lib/relay.h"
#include "ledger_commands/dto/plugin.h"

namespace corvane_app_lib::commands {

using dispatch::Call;
using dispatch::Reply;
using ledger_core::make_unexpected;

namespace {

Reply reject(ApiError error) { return make_unexpected(dispatch::Rejection(error)); }

// Asks for a ledger folder and answers its path as chosen: it neither opens the ledger nor
// touches the host or the scheduler root.
Reply pick_ledger_dir(Call& call) {
  const auto& app = call.app();
  if (!app) return reject(ApiError::state_unavailable());
  auto choice = app->pick_folder(DialogRequest{"选择账本文件夹", {}});
  if (!choice) return reject(ApiError{"invalid_path", "无法读取所选目录：" + choice.error()});
  if (!choice->has_value()) return reject(cancelled_dialog());
  return nlohmann::json((*choice)->string());
}

// Has the host install (or update from) a package file chosen in the package dialog; a dismissed
// dialog sends nothing.
Reply relay_package(Call& call, std::string_view command, nlohmann::json input) {
  const auto& app = call.app();
  if (!app) return reject(ApiError::state_unavailable());
  auto package = pick_plugin_package(*app);
  if (!package) return reject(std::move(package.error()));
  input["source"] = nlohmann::json{{"path", package->string()}, {"type", "file"}};
  return dispatch::to_reply(
      execute<ledger_commands::dto::PluginStateResponse>(call.state(), command, std::move(input)));
}

Reply plugin_import_dialog(Call& call) {
  auto enable = call.arg<std::optional<bool>>("enable");
  if (!enable) return make_unexpected(std::move(enable.error()));
  return relay_package(call, "core.plugin_install",
                       nlohmann::json{{"enable", enable->value_or(false)}});
}

Reply plugin_update_dialog(Call& call) {
  auto id = call.arg<std::string>("id");
  if (!id) return make_unexpected(std::move(id.error()));
  return relay_package(call, "core.plugin_update", nlohmann::json{{"id", *id}});
}

}  // namespace

void register_dialog_commands(dispatch::Dispatcher& dispatcher) {
  dispatcher.register_handler("pick_ledger_dir", pick_ledger_dir);
  dispatcher.register_handler("plugin_import_dialog", plugin_import_dialog);
  dispatcher.register_handler("plugin_update_dialog", plugin_update_dialog);
}

}  // namespace corvane_app_lib::commands
