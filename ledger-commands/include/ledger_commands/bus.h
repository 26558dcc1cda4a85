#pragma once

// The command bus: runs the core commands of one ledger for a caller. It checks the caller's
// scopes, decodes the input, calls the engine or the writer and wraps every answer in a
// CommandResponse. It keeps no lock: its owner lets one caller in at a time.

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger_commands/context.h"
#include "ledger_commands/dto/diagnostic_row.h"
#include "ledger_commands/dto/requests.h"
#include "ledger_commands/error.h"
#include "ledger_commands/market/config.h"
#include "ledger_commands/response.h"
#include "ledger_core/assets/ledger_assets.h"
#include "ledger_core/date.h"
#include "ledger_core/decimal.h"
#include "ledger_core/engine/diagnostic.h"
#include "ledger_core/json/record.h"
#include "ledger_core/result.h"
#include "ledger_core/store/store.h"

namespace ledger_core::engine::parser {
class Parser;
}
namespace ledger_core::write {
class Writer;
}

namespace ledger_commands::bus {

using ParserPtr = std::shared_ptr<ledger_core::engine::parser::Parser>;
using ledger_core::Result;

struct Handlers;

class CommandBus {
 public:
  // No ledger, the local file-system store provider, the default package settings, no parser.
  CommandBus();
  CommandBus(CommandBus&&) noexcept;
  CommandBus& operator=(CommandBus&&) noexcept;
  ~CommandBus();

  // Replaces the store provider (builder style).
  CommandBus with_store_provider(
      std::shared_ptr<const ledger_core::store::StoreProvider> provider) &&;
  // Replaces the plugin package settings (builder style).
  CommandBus with_market(market::MarketConfig market) &&;

  // Runs one command for `caller`: scope check, pending parser change (not for "core.load"),
  // dispatch, wrapping. Never fails as a call; every failure is a failure envelope.
  CommandResponse execute(std::string_view id, nlohmann::json input,
                          const context::CommandContext& caller) noexcept;

  // The compact text of what execute() answers, byte for byte, with the result written
  // straight as text instead of through a JSON value.
  std::string execute_text(std::string_view id, nlohmann::json input,
                           const context::CommandContext& caller) noexcept;

  // What execute() answers, for a caller that sends it as text: a success carries the text of
  // execute_text in `text` in place of its data and diagnostics (see wrap_written).
  CommandResponse execute_written(std::string_view id, nlohmann::json input,
                                  const context::CommandContext& caller) noexcept;

  // Decodes the input, runs the command and encodes its result; "command_not_found" for an id
  // that no handler serves. No scope check and no pending parser change.
  Result<Outcome, error::CommandError> dispatch(std::string_view id, nlohmann::json input,
                                                const context::CommandContext& caller);

  // Stores the parser override; a change made while a ledger is loaded is applied before the
  // next command other than "core.load".
  void set_parser(ParserPtr parser);
  // Reloads the loaded ledger with the current override; "ledger_not_loaded" without one.
  Result<void, error::CommandError> reload();
  // Reloads the loaded ledger when a journal file changed on disk or its last load failed;
  // every outcome, errors included, is ignored.
  void reload_if_changed();
  // Applies a pending parser change, then reloads when a journal file changed; true when it
  // reloaded, false without a ledger.
  Result<bool, error::CommandError> reload_if_externally_changed();

  // The loaded writer for reading or changing: "ledger_not_loaded" without one,
  // "read_unavailable" when its last load failed or its parser changed since.
  Result<const ledger_core::write::Writer*, error::CommandError> writer() const;
  Result<ledger_core::write::Writer*, error::CommandError> writer_mut();
  // The metadata folder of the loaded ledger, through a store opened afresh for its root. Needs
  // a loaded ledger but not a readable one.
  Result<ledger_core::assets::LedgerAssets, error::CommandError> ledger_assets() const;
  // The store of `root` from the store provider; an I/O failure is "io_error" for that root.
  Result<std::shared_ptr<ledger_core::store::Store>, error::CommandError> open_store(
      const std::filesystem::path& root) const;

  bool ledger_loaded() const { return writer_ != nullptr; }
  bool parser_changed() const { return parser_changed_; }
  const ParserPtr& parser() const { return parser_; }
  const market::MarketConfig& market() const { return market_; }

 private:
  friend struct Handlers;

  // Scope check, pending parser change (not for "core.load") and dispatch.
  Result<Outcome, error::CommandError> run(std::string_view id, nlohmann::json input,
                                           const context::CommandContext& caller);

  // The writer's reload with the current override; its error is the caller's to keep or drop.
  Result<void, ledger_core::engine::error::EngineError> reload_writer();
  void apply_pending_parser();

  market::MarketConfig market_;
  std::unique_ptr<ledger_core::write::Writer> writer_;
  std::shared_ptr<const ledger_core::store::StoreProvider> store_provider_;
  ParserPtr parser_;
  bool parser_changed_ = false;
};

// "permission_denied" with "客户端 {principal} 缺少 {scope} 权限" for the first scope of the
// command's catalogue entry that the caller lacks; none for callers with the ui principal, for
// commands without scopes and for ids outside the core catalogue.
std::optional<error::CommandError> authorize(std::string_view id,
                                             const context::CommandContext& caller);

// Reads a request record from a command's input; a decoding failure is "invalid_argument" with
// "参数不合法：{}" and the decoder's text.
template <class T>
Result<T, error::CommandError> parse_input(nlohmann::json input) {
  auto decoded = ledger_core::json::decode<T>(input);
  if (!decoded) {
    return ledger_core::make_unexpected(
        error::CommandError::invalid_argument("参数不合法：" + decoded.error().text()));
  }
  return std::move(*decoded);
}

// A journal date ("2024-03-05", nothing around it); else "invalid_argument" with
// "无法解析日期：{}" and the text as given.
Result<ledger_core::Date, error::CommandError> parse_date(std::string_view text);

// An amount read from a request.
struct ParsedAmount {
  std::string currency;
  ledger_core::Decimal value;
};

// The value trimmed of white space and read as a plain decimal, else (when it holds "e" or "E")
// in scientific notation; the currency unchecked. Else "invalid_argument" with
// "无法解析金额：{}" and the value as received.
Result<ParsedAmount, error::CommandError> parse_amount(dto::AmountInput input);

// A split's amount: none for a missing or blank text, else the trimmed text read as
// parse_amount reads; a failure names the trimmed text.
Result<std::optional<ledger_core::Decimal>, error::CommandError> parse_split_amount(
    const std::optional<std::string>& text);

// The path relative to `root` when root is a leading part of it (compared component by
// component), else the whole path; as text, invalid sequences replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path, const std::filesystem::path& root);
// display_path with every "\" replaced by "/": the form of a file list.
std::string relative_file_path(const std::filesystem::path& path,
                               const std::filesystem::path& root);

// Calls `f` with each engine finding as a row, files shown relative to `root`.
void for_each_diagnostic_row(std::span<const ledger_core::engine::model::Diagnostic> diagnostics,
                             const std::filesystem::path& root,
                             const std::function<void(const dto::DiagnosticRowView&)>& f);

// Engine findings as rows, files shown relative to `root`.
std::vector<dto::DiagnosticRow> diagnostic_views(
    const std::vector<ledger_core::engine::model::Diagnostic>& diagnostics,
    const std::filesystem::path& root);

}  // namespace ledger_commands::bus
