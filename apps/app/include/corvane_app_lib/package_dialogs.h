#pragma once

// The native dialogs of plugin packages: choosing a package file to install or update (the host
// then installs it), and exporting an installed plugin of the open ledger into a package file.

#include <filesystem>
#include <string>
#include <string_view>

#include "corvane_app_lib/api_error.h"
#include "corvane_app_lib/app_handle.h"
#include "corvane_app_lib/commands.h"
#include "ledger_core/result.h"

namespace corvane_app_lib::commands {

// ("dialog_cancelled", "用户取消了选择").
ApiError cancelled_dialog();

// The open-file dialog "选择插件包" for package files: the chosen path, `cancelled_dialog` when
// dismissed, ("invalid_path", "无法读取所选文件：{}") for a choice that is no file-system path.
Result<std::filesystem::path, ApiError> pick_plugin_package(AppHandle& dialogs);

// Packs the installed plugin `id` of the attached host's ledger into a file chosen in the save
// dialog "导出插件包" and answers that file's path. No dialog is shown without an attached host
// ("ledger_not_loaded") or without the plugin's "manifest.json" ("plugin_not_found").
Result<std::string, ApiError> plugin_export_dialog(AppHandle& dialogs, AppState& state,
                                                   std::string_view id);

}  // namespace corvane_app_lib::commands
