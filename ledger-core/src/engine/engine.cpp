/*
 * Builds an engine from a ledger and answers questions about its accounts, entries and balances. A
 * ledger comes in either from a store, with directives streamed into the analysis as they are
 * read, or as a ready list of directives; both ways end in the same model and one joined list of
 * findings. The queries are const and read that model. append_to_file is the one step here that
 * changes a built engine, and it declines when the new text cannot simply follow the old.
 */
#include "ledger_core/engine/engine.h"

#include <algorithm>

#include "directive_sink.h"
#include "incremental_analysis.h"
#include "ledger_core/domain.h"

namespace ledger_core::engine {

namespace fs = std::filesystem;

namespace {

// Works for the account, activity and currency maps alike; each must accept a string_view as the
// key to look up.
template <class Map>
auto find_in(const Map& map, std::string_view key) {
  return map.find(key);
}

// Component-wise comparison of two paths, each component as text in byte order.
bool path_less(const fs::path& a, const fs::path& b) {
  auto ia = a.begin();
  auto ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    // Comparing by component differs from comparing whole strings: "a/x" comes before "a-b/x" here
    // because "a" is less than "a-b", although '-' sorts before '/' as a byte.
    int c = ia->native().compare(ib->native());
    if (c != 0) return c < 0;
  }
  // When one path is the start of the other, the shorter is less. Equal paths give false, as a
  // sort's comparison must.
  return ia == a.end() && ib != b.end();
}

// The reading's findings followed by the analysis's, as the engine keeps them.
std::shared_ptr<const std::vector<model::Diagnostic>> joined(
    std::vector<model::Diagnostic> reading, std::vector<model::Diagnostic> analysis) {
  // Most ledgers read without findings; the analysis's list is then kept as it is, not copied.
  if (reading.empty())
    return std::make_shared<const std::vector<model::Diagnostic>>(std::move(analysis));
  // Findings of the reading stay in front; those of the analysis are moved, not copied, behind
  // them.
  reading.insert(reading.end(), std::make_move_iterator(analysis.begin()),
                 std::make_move_iterator(analysis.end()));
  return std::make_shared<const std::vector<model::Diagnostic>>(std::move(reading));
}

}  // namespace

// Runs in two stages: load_into drives the sink while it reads, then finish turns what was
// gathered into the model. The other results of the load are moved into the engine afterwards.
Result<Engine, EngineError> Engine::load_store(const store::Store& store,
                                               syntax::ParseCache* cache) {
  // Directives go into the analysis as they are read, so the whole raw list is never held.
  struct Analyse final : syntax::DirectiveSink {
    semantics::IncrementalAnalysis analysis;
    void file(const fs::path& full) override { analysis.add_file(full); }
    // The named parameter d is an lvalue, so it binds to the non-const reference that add takes.
    void directive(syntax::RawDirective&& d) override { analysis.add(d); }
    void file_end(std::uint32_t index) override { analysis.file_end(index); }
    void journal_bytes(std::uint64_t bytes) override { analysis.expect_bytes(bytes); }
    bool spare() override { return analysis.spare(); }
  } sink;
  auto loaded = syntax::load_into(store, sink, cache);
  // A failed load drops the partly fed analysis with the sink, so no half-built engine gets out.
  if (!loaded) return make_unexpected(std::move(loaded.error()));
  // finish can only run after the load, because the text pool it needs arrives with the load's
  // result.
  semantics::Analysis analysis = sink.analysis.finish(std::move(loaded->texts));
  Engine e;
  e.root_ = std::move(loaded->root);
  e.files_ = std::move(loaded->files);
  e.versions_ = std::move(loaded->versions);
  e.open_end_ = std::move(loaded->open_end);
  e.wildcards_ = std::move(loaded->wildcards);
  e.model_ = std::move(analysis.model);
  e.diagnostics_ = joined(std::move(loaded->diagnostics), std::move(analysis.diagnostics));
  return e;
}

// Extends the model with text added at the end of one file, without loading the ledger again.
// Returns false when the file has no known version, was left open at its end, has a parse error,
// or when the model does not take the directives.
bool Engine::append_to_file(std::uint32_t index, syntax::AppendedText appended,
                            const syntax::FileVersion& version) {
  // Text after a parse error is never read, and what the file's end leaves open would carry on
  // into it.
  if (index >= versions_.size() || !versions_[index] || index >= open_end_.size() ||
      open_end_[index])
    return false;
  if (parse_error_in(files_[index])) return false;
  if (!semantics::append_transactions(model_, index, std::move(appended.directives),
                                      std::move(appended.texts)))
    return false;
  // Recorded only once the model has taken the directives, so after a refusal the engine still
  // holds the old version.
  versions_[index] = version;
  return true;
}

// Returns the first parse error of the file, or null. The pointer refers into the engine's list of
// findings and must not outlive it. Paths are compared as written, so pass the file as it is
// spelled in files_.
const model::Diagnostic* Engine::parse_error_in(const fs::path& file) const {
  const fs::path main = root_ / "main.bean";
  for (const model::Diagnostic& d : *diagnostics_) {
    // A finding without a file counts as belonging to main.bean.
    if (d.code == model::ErrorCode::ParseError && (d.file ? *d.file : main) == file) return &d;
  }
  return nullptr;
}

Engine Engine::from_directives(fs::path root, std::vector<fs::path> files,
                               std::shared_ptr<syntax::TextPool> texts,
                               std::vector<syntax::RawDirective> directives,
                               std::vector<model::Diagnostic> diagnostics) {
  Engine e;
  e.root_ = std::move(root);
  // Copied here because the analysis below takes the list itself by move.
  e.files_ = files;
  semantics::Analysis analysis =
      semantics::analyze(std::move(files), std::move(texts), std::move(directives));
  e.model_ = std::move(analysis.model);
  e.diagnostics_ = joined(std::move(diagnostics), std::move(analysis.diagnostics));
  return e;
}

bool Engine::account_exists(std::string_view account) const {
  return find_in(model_.accounts, account) != model_.accounts.end();
}

std::optional<fs::path> Engine::account_file(std::string_view account) const {
  auto it = find_in(model_.accounts, account);
  if (it == model_.accounts.end()) return std::nullopt;
  return it->second.file;
}

std::optional<Date> Engine::open_date(std::string_view account) const {
  auto it = find_in(model_.accounts, account);
  if (it == model_.accounts.end()) return std::nullopt;
  return it->second.open_date;
}

std::optional<Date> Engine::close_date(std::string_view account) const {
  auto it = find_in(model_.accounts, account);
  if (it == model_.accounts.end()) return std::nullopt;
  return it->second.close_date;
}

// Looks in a map of its own, so nullopt means no recorded activity there; ask account_exists
// whether the account is known.
std::optional<Date> Engine::latest_activity(std::string_view account) const {
  auto it = find_in(model_.latest_activity, account);
  if (it == model_.latest_activity.end()) return std::nullopt;
  return it->second;
}

std::optional<Date> Engine::earliest_reference(std::string_view account) const {
  auto it = find_in(model_.earliest_reference, account);
  if (it == model_.earliest_reference.end()) return std::nullopt;
  return it->second;
}

std::set<std::string> Engine::used_currencies(std::string_view account) const {
  auto it = find_in(model_.used_currencies, account);
  if (it == model_.used_currencies.end()) return {};
  return it->second;
}

// A guard for results that need every directive understood. balance calls it, and
// preview_calibration gets it through balance; accounts and entries do not, so they still answer
// for such a ledger.
Result<void, EngineError> Engine::ensure_projection_complete() const {
  if (model_.unsupported_at) {
    return make_unexpected(EngineError(EngineError::UnsupportedDirective{
        model_.unsupported_at->file, model_.unsupported_at->line}));
  }
  return {};
}

Result<void, EngineError> Engine::ensure_currency_allowed(std::string_view account,
                                                          std::string_view currency) const {
  auto it = find_in(model_.accounts, account);
  if (it == model_.accounts.end())
    return make_unexpected(EngineError(EngineError::AccountNotFound{std::string(account)}));
  const auto& declared = it->second.currencies;
  // An account that declares no currencies accepts any. One that declares CNY and USD refuses EUR.
  if (!declared.empty() && std::find(declared.begin(), declared.end(), currency) == declared.end())
    return make_unexpected(EngineError(EngineError::CurrencyMismatch{std::string(account)}));
  return {};
}

std::vector<model::AccountView> Engine::accounts() const {
  std::vector<model::AccountView> out;
  out.reserve(model_.accounts.size());
  // Both maps are in name order: each account's currencies are met walking along.
  auto used = model_.used_currencies.begin();
  for (const auto& [name, info] : model_.accounts) {
    model::AccountView v;
    v.account = name;
    v.currencies = info.currencies;
    v.metadata = info.metadata;
    v.last_assertion = info.last_assertion;
    v.last_assertion_dates = info.last_assertion_dates;
    while (used != model_.used_currencies.end() && used->first < name) ++used;
    // The cursor stays on a match, and the next, greater account name moves it on. Names that have
    // used currencies but no account are skipped the same way, so both maps are walked once.
    if (used != model_.used_currencies.end() && used->first == name)
      v.used_currencies.assign(used->second.begin(), used->second.end());
    v.open_date = info.open_date;
    v.close_date = info.close_date;
    out.push_back(std::move(v));
  }
  return out;
}

// Gives one entry for each matching posting, so a transaction that posts twice to the account
// appears twice.
Result<std::vector<model::EntryView>, EngineError> Engine::entries(
    std::string_view account, const std::optional<Date>& start) const {
  if (!account_exists(account))
    return make_unexpected(EngineError(EngineError::AccountNotFound{std::string(account)}));
  std::vector<model::EntryView> out;
  for (const semantics::Tx& tx : model_.transactions) {
    // The start date itself is included.
    if (start && tx.date < *start) continue;
    for (const semantics::TxPosting& p : tx.postings) {
      // Only the exact name matches; postings to accounts below it are left out.
      if (p.account != account) continue;
      std::optional<model::AmountView> amount;
      // A posting whose amount is absent is still listed, with an empty amount.
      if (p.amount) amount = model::AmountView{p.amount->value, std::string(p.amount->currency)};
      out.push_back(model::EntryView{tx.date, std::string(tx.description), std::move(amount),
                                     model_.file_of(tx), tx.line});
    }
  }
  // Postings of one transaction share date, file and line, so they compare equal; the stable sort
  // keeps them in their written order.
  std::stable_sort(out.begin(), out.end(),
                   [](const model::EntryView& a, const model::EntryView& b) {
                     if (a.date != b.date) return a.date < b.date;
                     if (path_less(a.file, b.file)) return true;
                     // Neither path being less means the files are the same, and only then does
                     // the line decide.
                     if (path_less(b.file, a.file)) return false;
                     return a.line < b.line;
                   });
  return out;
}

Result<model::AmountView, EngineError> Engine::balance(std::string_view account, const Date& date,
                                                       std::string_view currency) const {
  // Checked before anything else: a sum over a ledger with an unsupported directive could miss its
  // effect.
  if (auto r = ensure_projection_complete(); !r) return make_unexpected(std::move(r.error()));
  if (!account_exists(account))
    return make_unexpected(EngineError(EngineError::AccountNotFound{std::string(account)}));
  if (!domain::validate_currency(currency))
    return make_unexpected(EngineError::invalid_argument("非法币种：" + std::string(currency)));
  auto sum = semantics::sum_balance(model_, account, currency, date, true);
  // An empty sum is reported as an amount overflow, under the invalid-argument error.
  if (!sum) {
    return make_unexpected(EngineError::invalid_argument("金额溢出：" + std::string(account) + " " +
                                                         std::string(currency)));
  }
  return model::AmountView{*sum, std::string(currency)};
}

Result<model::CalibrationPreview, EngineError> Engine::preview_calibration(
    std::string_view account, const Date& date, const model::AmountView& target) const {
  // Also catches an unknown account, before any summing is done.
  if (auto r = ensure_currency_allowed(account, target.currency); !r)
    return make_unexpected(std::move(r.error()));
  auto bal = balance(account, date, target.currency);
  if (!bal) return make_unexpected(std::move(bal.error()));
  // Target minus balance: a target of 100.00 against 99.50 gives 0.50, while a balance above the
  // target gives a negative difference.
  auto difference = target.value.checked_sub(bal->value);
  if (!difference) {
    return make_unexpected(
        EngineError::invalid_argument("金额溢出：" + std::string(account) + " " + target.currency));
  }
  // The limit of 0.01 is included, so a difference of 0.01 does not exceed it and 0.50 does.
  bool exceeds = !domain::within_rounding(*difference);
  return model::CalibrationPreview{std::move(*bal), target, *difference, exceeds};
}

}  // namespace ledger_core::engine
