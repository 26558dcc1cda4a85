#pragma once

// An analysed ledger: the journal files, the semantic model and the diagnostics, with the queries
// that the command bus and the writer ask. Never changed after construction, but for the writer's
// own engine taking text it appended to a file (`append_to_file`).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ledger_core/date.h"
#include "ledger_core/decimal.h"
#include "ledger_core/engine/diagnostic.h"
#include "ledger_core/engine/error.h"
#include "ledger_core/engine/model.h"
#include "ledger_core/engine/parsed.h"
#include "ledger_core/engine/semantics.h"
#include "ledger_core/engine/syntax.h"
#include "ledger_core/result.h"
#include "ledger_core/store/store.h"

namespace ledger_core::engine {

using error::EngineError;

class Engine {
 public:
  // The built-in road: reads "main.bean" and its includes through the store and analyses them.
  // Fails as the loader does (no main.bean, unreadable or non-UTF-8 main.bean). With `cache`,
  // only the files whose bytes changed since the cache's load are parsed again (the engine is the
  // same as without it) and the cache is updated to this load.
  static Result<Engine, EngineError> load_store(const store::Store& store,
                                                syntax::ParseCache* cache = nullptr);

  // The parsed road: checks a parser's model against the ledger folder and the snapshot it was
  // made from (see check_parsed in parsed_road.h), then analyses it. Reads no journal file.
  static Result<Engine, EngineError> from_parsed_store(const store::Store& store,
                                                       const std::vector<parsed::ParsedFile>& files,
                                                       const parsed::ParsedLedger& ledger);

  // Analyses raw directives that a reader produced: `files` are the full paths their `file`
  // indexes, `texts` the pool their texts live in. `diagnostics` (those of reading) come first in
  // the engine's list, the analysis's follow. Both roads of construction end here.
  static Engine from_directives(std::filesystem::path root,
                                std::vector<std::filesystem::path> files,
                                std::shared_ptr<syntax::TextPool> texts,
                                std::vector<syntax::RawDirective> directives,
                                std::vector<model::Diagnostic> diagnostics);

  // Takes the directives of text appended to journal file `index` (read by this engine from the
  // journal, without a parse error and without an open end), whose bytes now have
  // `version`, when that gives exactly the engine a new load would (see
  // semantics::append_transactions); the findings stay as they are. Answers false, the engine
  // untouched, otherwise.
  bool append_to_file(std::uint32_t index, syntax::AppendedText appended,
                      const syntax::FileVersion& version);

  const std::filesystem::path& root() const { return root_; }
  // Full paths of the journal files, in first-reach order ("main.bean" first).
  const std::vector<std::filesystem::path>& files() const { return files_; }
  // Parallel to files() when the engine read the journal itself: the version of each file it
  // read (none for one it could not read). Empty when the files came from elsewhere.
  const std::vector<std::optional<syntax::FileVersion>>& file_versions() const { return versions_; }
  // The wildcard include lines the reading followed (none when the files came from elsewhere).
  const std::vector<syntax::WildcardInclude>& wildcard_includes() const { return wildcards_; }
  const semantics::SemanticModel& model() const { return model_; }
  // Reading diagnostics followed by the analysis's.
  const std::vector<model::Diagnostic>& diagnostics() const { return *diagnostics_; }
  // The same list, shared: an answer that lists the findings can hold them without a copy, even
  // after this engine is gone.
  std::shared_ptr<const std::vector<model::Diagnostic>> shared_diagnostics() const {
    return diagnostics_;
  }

  // The first "parse_error" diagnostic of journal file `file` (a full path), one that names no
  // file counting as "main.bean"'s; null when there is none. The reader stopped reading the file
  // there: nothing below it is read until the error is mended.
  const model::Diagnostic* parse_error_in(const std::filesystem::path& file) const;

  // ---- lookups (an unknown account gives the empty answer) ----
  bool account_exists(std::string_view account) const;
  // Full path of the file holding the account's open directive.
  std::optional<std::filesystem::path> account_file(std::string_view account) const;
  std::optional<Date> open_date(std::string_view account) const;
  std::optional<Date> close_date(std::string_view account) const;
  // Latest date a posting or pad names the account (also for names never opened).
  std::optional<Date> latest_activity(std::string_view account) const;
  // Earliest date a posting, balance assertion or pad names the account.
  std::optional<Date> earliest_reference(std::string_view account) const;
  // The currencies the account has used; empty for an unknown account.
  std::set<std::string> used_currencies(std::string_view account) const;

  // ---- checks ----
  // UnsupportedDirective (file, line of the first transaction outside the supported subset).
  Result<void, EngineError> ensure_projection_complete() const;
  // AccountNotFound when never opened; CurrencyMismatch when the account declares currencies and
  // `currency` is not among them.
  Result<void, EngineError> ensure_currency_allowed(std::string_view account,
                                                    std::string_view currency) const;

  // ---- reports ----
  // One view per opened account, ascending by name.
  std::vector<model::AccountView> accounts() const;
  // One view per posting on the account of every journal transaction dated on or after `start`
  // (all when none), sorted by date, then file path (component-wise), then line. Padding
  // transactions never appear. AccountNotFound when the account was never opened.
  Result<std::vector<model::EntryView>, EngineError> entries(
      std::string_view account, const std::optional<Date>& start = std::nullopt) const;
  // The balance at the end of `date` (entries on the date included, padding included) in
  // `currency`. Errors, in order: UnsupportedDirective, AccountNotFound, InvalidArgument
  // "非法币种：{currency}", and InvalidArgument when the exact sum overflows.
  Result<model::AmountView, EngineError> balance(std::string_view account, const Date& date,
                                                 std::string_view currency) const;
  // The balance at the end of `date` against the real `target`: difference = target - balance,
  // exceeds_rounding = |difference| > 0.01. Checks the currency first (ensure_currency_allowed),
  // then as `balance`.
  Result<model::CalibrationPreview, EngineError> preview_calibration(
      std::string_view account, const Date& date, const model::AmountView& target) const;

 private:
  Engine() = default;

  std::filesystem::path root_;
  std::vector<std::filesystem::path> files_;
  std::vector<std::optional<syntax::FileVersion>> versions_;
  std::vector<bool> open_end_;  // parallel to files_ when read from the journal
  std::vector<syntax::WildcardInclude> wildcards_;
  semantics::SemanticModel model_;
  std::shared_ptr<const std::vector<model::Diagnostic>> diagnostics_ =
      std::make_shared<const std::vector<model::Diagnostic>>();
};

}  // namespace ledger_core::engine
