/*
 * Lists the CSS files in the ledger's "snippets" folder and keeps the names of those switched on
 * in "snippets.json". load_state scans the folder and reconciles that list with what it found. A
 * switch scans, edits the list, writes it and scans again for its answer. Opening the folder
 * creates it first, then hands its path to the platform's opener.
 */
#include "corvane_app_lib/snippets.h"

#include <algorithm>
#include <mutex>

namespace corvane_app_lib::snippets {

namespace fs = std::filesystem;
using ledger_core::IoErrorKind;
using ledger_core::make_unexpected;

namespace {

constexpr const char* kFolder = "snippets";
constexpr const char* kGateFile = "snippets.json";

// Compares the last four bytes and folds only ASCII capitals: "Dark.CSS" passes, and so does a
// file named just ".css".
bool has_css_extension(std::string_view name) {
  if (name.size() < 4) return false;
  std::string tail(name.substr(name.size() - 4));
  for (char& c : tail) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return tail == ".css";
}

// Switches of any ledger run one at a time, from their scan to the end of their write.
std::mutex& switch_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

SnippetState load_state(const LedgerAssets& assets) {
  SnippetState state;
  state.dir = assets.display_path(kFolder).string();
  std::vector<std::string> errors;
  // A folder that cannot be listed gives no snippets and no entry in `errors`.
  if (auto names = assets.read_dir(kFolder)) {
    for (const std::string& name : *names) {
      if (!has_css_extension(name)) continue;
      const fs::path rel = fs::path(kFolder) / name;
      // A link is skipped wherever it points, like anything else that is not a regular file.
      if (!assets.is_placed_file(rel)) continue;
      // Read no further than one byte past the limit, whatever the file has become since it
      // was listed; a file replaced by a link meanwhile reads as missing and is skipped too.
      auto css = assets.read_placed_text(rel, kMaxSnippetBytes);
      // A file that vanished after the listing is passed over silently; other read failures are
      // reported by name while the scan goes on.
      if (!css && css.error().kind == IoErrorKind::NotFound) continue;
      if (!css) {
        errors.push_back(name + "：" + css.error().message);
        continue;
      }
      if (css->size() > kMaxSnippetBytes) {
        errors.push_back(name + "：超过 1 MB，已跳过");
        continue;
      }
      state.snippets.push_back(SnippetInfo{name, std::move(*css)});
    }
  }
  std::stable_sort(state.snippets.begin(), state.snippets.end(),
                   [](const SnippetInfo& a, const SnippetInfo& b) { return a.file < b.file; });

  std::vector<std::string> enabled;
  // Both the read and the optional inside it must hold a value; otherwise nothing counts as
  // enabled.
  if (auto gate = assets.read_json<SnippetGate>(kGateFile); gate && *gate)
    enabled = std::move((*gate)->enabled);
  // Names without a loaded snippet are dropped, including files skipped above as too large or
  // unreadable. A switch writes this filtered list back, so such names then leave "snippets.json"
  // as well.
  std::erase_if(enabled, [&](const std::string& name) {
    return std::none_of(state.snippets.begin(), state.snippets.end(),
                        [&](const SnippetInfo& s) { return s.file == name; });
  });
  // The sort must come first because unique removes only neighbours: b, a, b becomes a, b, b and
  // then a, b.
  std::sort(enabled.begin(), enabled.end());
  enabled.erase(std::unique(enabled.begin(), enabled.end()), enabled.end());
  state.enabled = std::move(enabled);

  if (errors.size() > kMaxErrors) errors.resize(kMaxErrors);
  state.errors = std::move(errors);
  return state;
}

Result<SnippetState, ApiError> snippet_set_enabled_impl(const LedgerAssets& assets,
                                                        std::string_view file, bool enabled) {
  // load_state does not take this lock, and must not: it is called twice below while the lock is
  // held, and a std::mutex cannot be locked again by its holder.
  std::lock_guard<std::mutex> hold(switch_lock());
  SnippetState state = load_state(assets);
  const bool listed = std::any_of(state.snippets.begin(), state.snippets.end(),
                                  [&](const SnippetInfo& s) { return s.file == file; });
  if (!listed)
    return make_unexpected(ApiError::make("snippet_not_found", "片段不存在：" + std::string(file)));

  SnippetGate gate{std::move(state.enabled)};
  // Asking for the state a snippet already has leaves the list as it is, but the file is still
  // written.
  auto at = std::find(gate.enabled.begin(), gate.enabled.end(), file);
  if (enabled && at == gate.enabled.end()) gate.enabled.emplace_back(file);
  if (!enabled && at != gate.enabled.end()) gate.enabled.erase(at);
  // A newly enabled name was added at the end, so the order is restored before the write.
  std::sort(gate.enabled.begin(), gate.enabled.end());

  auto written = assets.write_json(kGateFile, gate);
  if (!written) {
    const auto& error = written.error();
    // `error.io` is consulted only once the kind says that the failure was an I/O error.
    if (error.kind == ledger_core::assets::AssetError::Kind::Io &&
        error.io.kind == IoErrorKind::PermissionDenied) {
      return make_unexpected(ApiError::make("path_outside_ledger", "路径越界：snippets.json"));
    }
    return make_unexpected(ApiError::make("snippets_unavailable", error.to_string()));
  }
  return load_state(assets);
}

Result<void, ApiError> open_folder(platform::Opener& opener, const fs::path& folder) {
  auto opened = opener.open_folder(folder);
  if (!opened)
    return make_unexpected(
        ApiError::make("open_folder_failed", "无法打开片段文件夹：" + opened.error()));
  return {};
}

Result<void, ApiError> snippets_open_folder_impl(const LedgerAssets& assets,
                                                 platform::Opener& opener) {
  // The folder may not exist before the first snippet, so it is made here to give the opener
  // something to show.
  if (auto made = assets.create_dir_all(kFolder); !made) {
    return make_unexpected(
        ApiError::make("snippets_unavailable", "无法创建片段文件夹：" + made.error().message));
  }
  return open_folder(opener, assets.display_path(kFolder));
}

}  // namespace corvane_app_lib::snippets
