#pragma once

// User style-sheet snippets: CSS files in ".ledger/snippets", switched on by name in
// ".ledger/snippets.json".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_app_lib/api_error.h"
#include "corvane_app_lib/platform/opener.h"
#include "ledger_core/assets/ledger_assets.h"
#include "ledger_core/json/record.h"
#include "ledger_core/result.h"

namespace corvane_app_lib::snippets {

using commands::ApiError;
using ledger_core::Result;
using ledger_core::assets::LedgerAssets;

inline constexpr std::uint64_t kMaxSnippetBytes = 1048576;
inline constexpr std::size_t kMaxErrors = 20;

struct SnippetInfo {
  std::string file;
  std::string css;
  bool operator==(const SnippetInfo&) const = default;
};

// The content of "snippets.json".
struct SnippetGate {
  std::vector<std::string> enabled;
};

struct SnippetState {
  std::string dir;
  std::vector<SnippetInfo> snippets;
  std::vector<std::string> enabled;
  std::vector<std::string> errors;
};

// Scans the folder anew: snippets by name, the switched-on names that match a listed snippet, and
// at most kMaxErrors texts for the files left out. Only regular ".css" files are snippets: links
// (wherever they point), folders and other entries are skipped without a word. Never fails.
SnippetState load_state(const LedgerAssets& assets);
// Switches a listed snippet on or off and answers the fresh state. Switches run one at a time.
Result<SnippetState, ApiError> snippet_set_enabled_impl(const LedgerAssets& assets,
                                                        std::string_view file, bool enabled);
// Opens the folder in the file manager: ("open_folder_failed", "无法打开片段文件夹：{}").
Result<void, ApiError> open_folder(platform::Opener& opener, const std::filesystem::path& folder);
// Creates the snippets folder when missing and opens it.
Result<void, ApiError> snippets_open_folder_impl(const LedgerAssets& assets,
                                                 platform::Opener& opener);

}  // namespace corvane_app_lib::snippets

template <>
struct ledger_core::json::Record<corvane_app_lib::snippets::SnippetInfo> {
  using T = corvane_app_lib::snippets::SnippetInfo;
  static constexpr std::string_view name = "SnippetInfo";
  static constexpr auto fields = std::tuple{field("file", &T::file), field("css", &T::css)};
};

template <>
struct ledger_core::json::Record<corvane_app_lib::snippets::SnippetGate> {
  using T = corvane_app_lib::snippets::SnippetGate;
  static constexpr std::string_view name = "SnippetGate";
  static constexpr auto fields = std::tuple{field("enabled", &T::enabled).defaulted()};
};

template <>
struct ledger_core::json::Record<corvane_app_lib::snippets::SnippetState> {
  using T = corvane_app_lib::snippets::SnippetState;
  static constexpr std::string_view name = "SnippetState";
  static constexpr auto fields = std::tuple{
      field("dir", &T::dir),
      field("snippets", &T::snippets),
      field("enabled", &T::enabled),
      field("errors", &T::errors),
  };
};
