#pragma once

// The front end's layout and preferences for one ledger on one device, kept in "ui.json" of the
// ledger's per-device state folder (see state::remember). Writers merge: they replace only the
// keys they own, so keys of other versions survive.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "corvane_app_lib/api_error.h"
#include "ledger_core/assets/ledger_assets.h"
#include "ledger_core/json/record.h"
#include "ledger_core/result.h"

namespace corvane_app_lib::plugins {

using commands::ApiError;
using ledger_core::Result;

std::string default_active_main();  // "core.balance"
std::string default_theme();        // "system"

struct BalanceViewOptions {
  std::string filter;
  std::string sort;
  std::string group;

  bool operator==(const BalanceViewOptions&) const = default;
};

struct UiState {
  std::uint32_t version = 1;
  bool core_bundle_enabled = true;
  bool command_palette_enabled = true;
  std::string active_main = default_active_main();
  std::string default_main = default_active_main();
  std::vector<std::string> declined_defaults;
  std::vector<std::string> card_order;
  std::vector<std::string> view_order;
  BalanceViewOptions view_options;
  std::string theme = default_theme();

  bool operator==(const UiState&) const = default;
};

// "ui.json" of a state folder.
std::filesystem::path ui_state_path(const std::filesystem::path& state_dir);

// The stored record; without a "ui.json" the ledger's legacy ".ledger/ui.json" is moved here first
// when it holds valid JSON, else the defaults are answered and nothing is written.
Result<UiState, ApiError> ui_state_load_impl(const std::filesystem::path& state_dir,
                                             const ledger_core::assets::LedgerAssets& assets);
// Stores the general keys (version always 1); "cardOrder" and "viewOptions" stay as stored.
Result<void, ApiError> ui_state_save_impl(const std::filesystem::path& state_dir,
                                          const UiState& state);
Result<void, ApiError> ui_state_set_card_order_impl(const std::filesystem::path& state_dir,
                                                    const std::vector<std::string>& card_order);
Result<void, ApiError> ui_state_set_view_options_impl(const std::filesystem::path& state_dir,
                                                      const BalanceViewOptions& options);

// The object stored at `path`; an empty object when the file is missing, unreadable, not UTF-8,
// not JSON or not an object. Never fails.
nlohmann::json read_ui_value(const std::filesystem::path& path);
// Writes `value` pretty-printed with a final line feed to a new sibling of the target named
// "{target}.tmp-{pid}-{n}", then renames it over the target. Parent folders are created.
Result<void, ApiError> write_local_json(const std::filesystem::path& target,
                                        const nlohmann::json& value);
// ("ui_state_unavailable", "{path}：{error}").
ApiError state_error(const std::filesystem::path& path, const std::error_code& error);

}  // namespace corvane_app_lib::plugins

template <>
struct ledger_core::json::Record<corvane_app_lib::plugins::BalanceViewOptions> {
  using T = corvane_app_lib::plugins::BalanceViewOptions;
  static constexpr std::string_view name = "BalanceViewOptions";
  static constexpr auto fields = std::tuple{
      field("filter", &T::filter).defaulted(),
      field("sort", &T::sort).defaulted(),
      field("group", &T::group).defaulted(),
  };
};

template <>
struct ledger_core::json::Record<corvane_app_lib::plugins::UiState> {
  using T = corvane_app_lib::plugins::UiState;
  static constexpr std::string_view name = "UiState";
  static constexpr auto fields = std::tuple{
      field("version", &T::version).defaulted(),
      field("coreBundleEnabled", &T::core_bundle_enabled).defaulted(),
      field("commandPaletteEnabled", &T::command_palette_enabled).defaulted(),
      field("activeMain", &T::active_main).defaulted(),
      field("defaultMain", &T::default_main).defaulted(),
      field("declinedDefaults", &T::declined_defaults).defaulted(),
      field("cardOrder", &T::card_order).defaulted(),
      field("viewOrder", &T::view_order).defaulted(),
      field("viewOptions", &T::view_options).defaulted(),
      field("theme", &T::theme).defaulted(),
  };
};
