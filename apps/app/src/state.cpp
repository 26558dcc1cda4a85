/*
 * Turns a ledger folder path into what the application works with: one function opens the folder
 * as shared ledger assets, the other resolves it to a canonical path and creates a private device
 * state folder for it. Both report failure as an ApiError with a code and a readable message, and
 * neither calls the other.
 */
#include "corvane_app_lib/state.h"

#include <memory>
#include <string>
#include <system_error>

#include "ledger_core/store/local_store.h"
#include "ostrel/device.h"
#include "ostrel/transport.h"

namespace corvane_app_lib::state {

namespace fs = std::filesystem;
using ledger_core::make_unexpected;

Result<LedgerAssets, ApiError> ledger_assets(std::string_view root) {
  auto store = ledger_core::store::LocalStore::create(fs::path(std::string(root)));
  if (!store) {
    return make_unexpected(
        ApiError::make("ledger_unavailable", "无法打开账本目录：" + store.error().message));
  }
  return LedgerAssets(std::shared_ptr<ledger_core::store::Store>(std::move(*store)));
}

Result<fs::path, ApiError> remember(std::string_view root) {
  std::error_code ec;
  // An empty root would canonicalise to the working folder; it names no ledger.
  fs::path canonical;
  if (root.empty()) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  } else {
    // Spellings such as /b/../a and /a become one path here, so both lead to the same state
    // folder.
    canonical = fs::canonical(fs::path(std::string(root)), ec);
  }
  if (ec)
    return make_unexpected(
        ApiError::make("ledger_unavailable", "无法读取账本目录：" + ec.message()));
  fs::path dir = ostrel::device::state_dir(canonical);
  if (auto made = ostrel::transport::create_private_dirs(dir); !made) {
    return make_unexpected(
        ApiError::make("state_dir_unavailable", "无法创建设备运行态目录：" + made.error().text));
  }
  return dir;
}

}  // namespace corvane_app_lib::state
