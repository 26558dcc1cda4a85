/*
 * Keeps the UI state in "ui.json" inside a state folder, as one JSON object that several savers
 * share. A load decodes that file, or tries a move from the ledger's assets when it is missing.
 * Each save goes through merge, which reads the current object, sets only the saver's own keys and
 * replaces the file by a rename, under a process mutex and then a folder lock. Keys written by
 * another saver therefore survive, apart from two that merge drops.
 */
#include "corvane_app_lib/plugins/ui_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "ledger_core/json/reader.h"
#include "ledger_core/json/writer.h"
#include "local_file.h"

namespace corvane_app_lib::plugins {

namespace fs = std::filesystem;
using ledger_core::IoErrorKind;
using ledger_core::make_unexpected;

namespace {

constexpr const char* kFileName = "ui.json";

// Every read-merge-write of a "ui.json" in this process runs under this lock, so two merges do
// not lose each other's keys.
std::mutex& write_lock() {
  static std::mutex m;
  return m;
}

// Call this straight after the failed system call, before another call can change errno.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// An exclusive lock on the state folder itself, held from the read to the rename: a second window
// of the same ledger (another process) merges into the same "ui.json" and must wait its turn.
class FolderLock {
 public:
  // The lock is on the folder because each save renames a new file over "ui.json": a lock on the
  // file itself would stay with the replaced one.
  explicit FolderLock(const fs::path& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) {
      error_ = last_error();
      return;
    }
    // A signal can break off the blocking wait with EINTR; that is no failure, so the wait starts
    // again.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      error_ = last_error();
      return;
    }
  }
  // Closing the descriptor also releases the lock.
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  const std::error_code& error() const { return error_; }

 private:
  int fd_;
  std::error_code error_;
};

Result<UiState, ApiError> decode_state(const std::string& bytes) {
  if (ledger_core::json::utf8_error(bytes))
    return make_unexpected(ApiError::make("ui_state_invalid", "UI 状态不是 UTF-8"));
  auto state = ledger_core::json::decode_text<UiState>(bytes);
  if (!state) {
    return make_unexpected(
        ApiError::make("ui_state_invalid", "UI 状态不是合法 JSON：" + state.error().text()));
  }
  return std::move(*state);
}

// The older version kept "ui.json" in ".ledger"; a file that is valid JSON moves here, byte for
// byte. Anything that goes wrong leaves the legacy file where it is and answers the defaults.
Result<UiState, ApiError> migrate(const fs::path& target,
                                  const ledger_core::assets::LedgerAssets& assets) {
  // A legacy file that cannot be read counts as no saved state, so the answer is the defaults and
  // not an error.
  auto legacy = assets.read(kFileName);
  if (!legacy) return UiState{};
  if (!ledger_core::json::parse(*legacy)) return UiState{};
  // The error is not looked at here: without the folder the write below fails and the defaults are
  // answered.
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (!local_file::write_all(target, *legacy, true)) return UiState{};
  (void)assets.remove_file(kFileName);
  return decode_state(*legacy);
}

// `change` edits the object in place; when it returns an error, that error is passed on and
// nothing is written.
template <class Change>
Result<void, ApiError> merge(const fs::path& state_dir, Change&& change) {
  // Each merge takes the mutex first and the folder lock second, so two merges cannot each hold
  // one and wait for the other.
  std::lock_guard<std::mutex> hold(write_lock());
  const fs::path path = ui_state_path(state_dir);
  std::error_code ec;
  // The folder must exist before it can be locked; if it could not be made, opening it for the
  // lock reports the failure.
  fs::create_directories(state_dir, ec);
  FolderLock across_processes(state_dir);
  if (across_processes.error())
    return make_unexpected(state_error(state_dir, across_processes.error()));
  nlohmann::json value = read_ui_value(path);
  value.erase("panelOrder");
  value.erase("sidebarWidth");
  if (auto changed = change(value); !changed) return changed;
  return write_local_json(path, value);
}

Result<void, ApiError> check_utf8(const std::string& text, std::string_view what) {
  if (auto bad = ledger_core::json::utf8_error(text)) {
    return make_unexpected(ApiError::make("internal_error", std::string(what) + *bad));
  }
  return {};
}

}  // namespace

std::string default_active_main() { return "core.balance"; }
std::string default_theme() { return "system"; }

fs::path ui_state_path(const fs::path& state_dir) { return state_dir / kFileName; }

ApiError state_error(const fs::path& path, const std::error_code& error) {
  return ApiError::make("ui_state_unavailable", path.string() + "：" + error.message());
}

Result<UiState, ApiError> ui_state_load_impl(const fs::path& state_dir,
                                             const ledger_core::assets::LedgerAssets& assets) {
  const fs::path path = ui_state_path(state_dir);
  auto bytes = local_file::read_all(path);
  if (bytes) return decode_state(*bytes);
  if (bytes.error() == std::errc::no_such_file_or_directory) return migrate(path, assets);
  // This error is answered with its own text, as a path that is not a regular file.
  if (bytes.error() == std::errc::invalid_argument) {
    return make_unexpected(
        ApiError::make("ui_state_unavailable", path.string() + "：不是普通文件"));
  }
  return make_unexpected(state_error(path, bytes.error()));
}

// "cardOrder" and "viewOptions" are not set here: they have their own savers, and the merge keeps
// what those wrote.
Result<void, ApiError> ui_state_save_impl(const fs::path& state_dir, const UiState& state) {
  return merge(state_dir, [&](nlohmann::json& value) -> Result<void, ApiError> {
    value["version"] = 1;
    value["coreBundleEnabled"] = state.core_bundle_enabled;
    value["commandPaletteEnabled"] = state.command_palette_enabled;
    value["activeMain"] = state.active_main;
    value["defaultMain"] = state.default_main;
    value["declinedDefaults"] = state.declined_defaults;
    value["theme"] = state.theme;
    value["viewOrder"] = state.view_order;
    return {};
  });
}

Result<void, ApiError> ui_state_set_card_order_impl(const fs::path& state_dir,
                                                    const std::vector<std::string>& card_order) {
  return merge(state_dir, [&](nlohmann::json& value) -> Result<void, ApiError> {
    value["cardOrder"] = card_order;
    return {};
  });
}

Result<void, ApiError> ui_state_set_view_options_impl(const fs::path& state_dir,
                                                      const BalanceViewOptions& options) {
  return merge(state_dir, [&](nlohmann::json& value) -> Result<void, ApiError> {
    // The strings are checked before they enter the object, so a bad one is reported as a view
    // option and stops the merge before its write.
    for (const std::string* text : {&options.filter, &options.sort, &options.group}) {
      if (auto ok = check_utf8(*text, "无法编码视图选项："); !ok) return ok;
    }
    value["viewOptions"] = ledger_core::json::to_value(options);
    return {};
  });
}

// Unlike the load, this never fails: a file that is missing, unreadable, not UTF-8 or not a JSON
// object reads as an empty object, and the save then starts from that.
nlohmann::json read_ui_value(const fs::path& path) {
  auto bytes = local_file::read_all(path);
  if (!bytes || ledger_core::json::utf8_error(*bytes)) return nlohmann::json::object();
  auto value = ledger_core::json::parse(*bytes);
  if (!value || !value->is_object()) return nlohmann::json::object();
  return std::move(*value);
}

Result<void, ApiError> write_local_json(const fs::path& target, const nlohmann::json& value) {
  std::error_code ec;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return make_unexpected(state_error(target, ec));
  }
  std::string text = ledger_core::json::to_pretty_text(value);
  if (auto ok = check_utf8(text, "无法编码 UI 状态："); !ok) return make_unexpected(ok.error());
  text.push_back('\n');
  // A temporary name of this process alone, made afresh: a name shared with another writer, or
  // left behind as a link or a folder, would mix two writes or block every later one.
  static std::atomic<std::uint64_t> next_temp{0};
  fs::path temp;
  std::error_code made;
  // With process id 42 and the counter at 0 the name is "ui.json.tmp-42-0", then
  // "ui.json.tmp-42-1". Only a name already taken leads to another try; after 100 of them `made`
  // still holds that error and the save fails.
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = target;
    temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(next_temp.fetch_add(1));
    auto written = local_file::write_new(temp, text);
    if (written) {
      made.clear();
      break;
    }
    made = written.error();
    if (made != std::errc::file_exists) break;
  }
  if (made) return make_unexpected(state_error(temp, made));
  // The temporary file lies in the target's own folder, so the rename replaces the target in one
  // step and a reader sees the old text or the new, never a part.
  fs::rename(temp, target, ec);
  if (ec) {
    // The removal's own error is dropped so that the caller gets the rename's.
    std::error_code ignored;
    fs::remove(temp, ignored);
    return make_unexpected(state_error(target, ec));
  }
  return {};
}

}  // namespace corvane_app_lib::plugins
