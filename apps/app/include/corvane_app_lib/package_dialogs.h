#pragma once

// The native dialogs through which plugin packages are picked for install or update, and an
// installed plugin of the open ledger is exported as a package file.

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

// The package file the user picks in the open dialog "选择插件包".
Result<std::filesystem::path, ApiError> pick_plugin_package(AppHandle& dialogs);

// Writes the installed plugin `id` of the attached host's ledger into the package file the user
// picks in the save dialog "导出插件包" ("{id}-{version}.tarnplugin" proposed; a name without
// extension gets ".tarnplugin") and answers the path written.
Result<std::string, ApiError> plugin_export_dialog(AppHandle& dialogs, AppState& state,
                                                   std::string_view id);

}  // namespace corvane_app_lib::commands
