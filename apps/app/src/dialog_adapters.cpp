#include "corvane_app_lib/dialog_adapters.h"

#include <string>

namespace corvane_app_lib::commands {

using dispatch::Call;
using dispatch::Reply;
using ledger_core::make_unexpected;

namespace {

Reply reject(ApiError error) { return make_unexpected(dispatch::Rejection(error)); }

ApiError cancelled() { return ApiError{"dialog_cancelled", "用户取消了选择"}; }

// Asks for a ledger folder and answers its path as chosen: it neither opens the ledger nor
// touches the host or the scheduler root.
Reply pick_ledger_dir(Call& call) {
  const auto& app = call.app();
  if (!app) return reject(ApiError::state_unavailable());
  auto choice = app->pick_folder(DialogRequest{"选择账本文件夹", {}});
  if (!choice) return reject(ApiError{"invalid_path", "无法读取所选目录：" + choice.error()});
  if (!choice->has_value()) return reject(cancelled());
  return nlohmann::json((*choice)->string());
}

}  // namespace

void register_dialog_commands(dispatch::Dispatcher& dispatcher) {
  dispatcher.register_handler("pick_ledger_dir", pick_ledger_dir);
}

}  // namespace corvane_app_lib::commands
