/*
 * Turns paths chosen in a file dialog into one-use text handles, so the picking commands answer
 * with a handle instead of a path. A pick or save dialog puts the path into the store, and one
 * later read or write takes it out, so a second use of the same handle fails. Both directions are
 * capped at kMaxPickedBytes, and a read must yield UTF-8. Opening links does not use the store and
 * is limited to https and mailto.
 */
#include "corvane_app_lib/handles.h"

#include <unistd.h>

#include "ledger_core/json/reader.h"
#include "ledger_core/unicode.h"
#include "local_file.h"

namespace corvane_app_lib::handles {

namespace fs = std::filesystem;
using ledger_core::make_unexpected;

// Process id and counter make the handle: process 4242 at count 7 gives "ui-4242-7". The counter
// is atomic, so the lock guards only the map.
std::string HandleStore::insert(fs::path path) {
  const std::uint64_t n = counter_.fetch_add(1);
  std::string handle = "ui-" + std::to_string(::getpid()) + "-" + std::to_string(n);
  std::lock_guard<std::mutex> hold(mutex_);
  paths_.insert_or_assign(handle, std::move(path));
  return handle;
}

// Finds and removes under one lock, so of two callers with the same handle just one gets the path.
std::optional<fs::path> HandleStore::take(std::string_view handle) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = paths_.find(handle);
  if (it == paths_.end()) return std::nullopt;
  fs::path path = std::move(it->second);
  paths_.erase(it);
  return path;
}

// Shared by the whole process, as a handle made by one command must be found by a later one.
HandleStore& store() {
  static HandleStore instance;
  return instance;
}

ApiError invalid_handle() { return ApiError::make("invalid_handle", "文件句柄无效或已使用"); }
ApiError cancelled() { return ApiError::make("cancelled", "用户取消了选择"); }
ApiError path_error(std::string_view dialog_error) {
  return ApiError::make("invalid_path", "无法读取所选路径：" + std::string(dialog_error));
}

namespace {

// An error in the choice means the dialog failed, an empty value that the user cancelled; only a
// real path is stored.
Result<std::string, ApiError> handle_for(HandleStore& handles, const DialogChoice& choice) {
  if (!choice) return make_unexpected(path_error(choice.error()));
  if (!*choice) return make_unexpected(cancelled());
  return handles.insert(**choice);
}

DialogRequest untitled_or(const std::optional<std::string>& title) {
  return DialogRequest{title.value_or(std::string()), {}};
}

ApiError unreadable(const std::error_code& error) {
  return ApiError::make("picked_unavailable", "无法读取所选文件：" + error.message());
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

Result<std::string, ApiError> ui_pick_file(HandleStore& handles, AppHandle& dialogs,
                                           const std::optional<std::string>& title) {
  return handle_for(handles, dialogs.pick_file(untitled_or(title)));
}

Result<std::string, ApiError> ui_save_file(HandleStore& handles, AppHandle& dialogs,
                                           const std::optional<std::string>& title) {
  return handle_for(handles, dialogs.save_file(untitled_or(title)));
}

// The take spends the handle, so a read that fails further down needs a new pick.
Result<std::string, ApiError> ui_read_picked(HandleStore& handles, std::string_view handle) {
  auto path = handles.take(handle);
  if (!path) return make_unexpected(invalid_handle());
  std::error_code ec;
  const auto status = fs::status(*path, ec);
  if (ec) return make_unexpected(unreadable(ec));
  // Only a regular file has a size that bounds the read.
  if (!fs::is_regular_file(status)) {
    return make_unexpected(unreadable(std::make_error_code(std::errc::invalid_argument)));
  }
  const auto size = fs::file_size(*path, ec);
  if (ec) return make_unexpected(unreadable(ec));
  const auto too_large = ApiError::make("picked_too_large", "所选文件超过 10MB");
  if (size > kMaxPickedBytes) return make_unexpected(too_large);
  // The limit is passed again because the file may grow after its size was taken; both cases give
  // the same error.
  auto bytes = local_file::read_all(*path, kMaxPickedBytes);
  if (!bytes) {
    if (bytes.error() == std::errc::file_too_large) return make_unexpected(too_large);
    return make_unexpected(unreadable(bytes.error()));
  }
  if (ledger_core::json::utf8_error(*bytes)) {
    return make_unexpected(unreadable(std::make_error_code(std::errc::illegal_byte_sequence)));
  }
  return std::move(*bytes);
}

Result<void, ApiError> ui_write_picked(HandleStore& handles, std::string_view handle,
                                       std::string_view content) {
  // Checked before the take, so an oversized write leaves the handle usable.
  if (content.size() > kMaxPickedBytes) {
    return make_unexpected(ApiError::make("picked_too_large", "写入内容超过 10MB"));
  }
  auto path = handles.take(handle);
  if (!path) return make_unexpected(invalid_handle());
  if (auto written = local_file::write_all(*path, content, false); !written) {
    return make_unexpected(
        ApiError::make("picked_write_failed", "无法写入所选文件：" + written.error().message()));
  }
  return {};
}

Result<void, ApiError> ui_open_external(platform::Opener& opener, std::string_view url) {
  // Trimmed first, since the prefix test starts at the first byte; the trimmed link is also what
  // gets opened.
  url = ledger_core::unicode::trim_white_space(url);
  // The opener takes a C string: a link with a NUL byte would be opened cut short at it.
  if ((!starts_with_ignoring_case(url, "https://") && !starts_with_ignoring_case(url, "mailto:")) ||
      url.find('\0') != std::string_view::npos) {
    return make_unexpected(ApiError::make("unsafe_url", "只允许 https 或 mailto 链接"));
  }
  if (auto opened = opener.open_uri(url); !opened) {
    return make_unexpected(
        ApiError::make("open_external_failed", "无法打开链接：" + opened.error()));
  }
  return {};
}

}  // namespace corvane_app_lib::handles
