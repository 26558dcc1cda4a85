#pragma once

// Files picked in native dialogs reach the front end only as one-shot handles; links open in the
// system's default programs.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_app_lib/api_error.h"
#include "corvane_app_lib/app_handle.h"
#include "corvane_app_lib/platform/opener.h"
#include "ledger_core/result.h"

namespace corvane_app_lib::handles {

using commands::ApiError;
using ledger_core::Result;

inline constexpr std::uint64_t kMaxPickedBytes = 10485760;

// Handle texts "ui-{pid}-{n}" mapped to picked paths; a handle is used up when taken.
class HandleStore {
 public:
  std::string insert(std::filesystem::path path);
  std::optional<std::filesystem::path> take(std::string_view handle);

 private:
  std::atomic<std::uint64_t> counter_{0};
  std::mutex mutex_;
  std::map<std::string, std::filesystem::path, std::less<>> paths_;
};

// The process-wide store.
HandleStore& store();

ApiError invalid_handle();  // ("invalid_handle", "文件句柄无效或已使用")
ApiError cancelled();       // ("cancelled", "用户取消了选择")
ApiError path_error(std::string_view dialog_error);  // ("invalid_path", "无法读取所选路径：{}")

// Shows the open (save) dialog with the optional title and answers a handle to the chosen path.
Result<std::string, ApiError> ui_pick_file(HandleStore& handles, AppHandle& dialogs,
                                           const std::optional<std::string>& title);
Result<std::string, ApiError> ui_save_file(HandleStore& handles, AppHandle& dialogs,
                                           const std::optional<std::string>& title);
// The picked file's UTF-8 text (at most kMaxPickedBytes); the handle is used up.
Result<std::string, ApiError> ui_read_picked(HandleStore& handles, std::string_view handle);
// Writes the text in place; content over the limit leaves the handle usable.
Result<void, ApiError> ui_write_picked(HandleStore& handles, std::string_view handle,
                                       std::string_view content);
// Opens a trimmed "https://" or "mailto:" link (scheme in any letter case).
Result<void, ApiError> ui_open_external(platform::Opener& opener, std::string_view url);

}  // namespace corvane_app_lib::handles
