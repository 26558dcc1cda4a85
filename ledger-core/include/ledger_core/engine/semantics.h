#pragma once

// The analysis of raw directives into the semantic model: accounts, transactions with inferred
// amounts, balance assertions checked against running balances, pads turned into padding
// transactions, usage per account, and the findings as diagnostics.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ledger_core/date.h"
#include "ledger_core/decimal.h"
#include "ledger_core/engine/diagnostic.h"
#include "ledger_core/engine/model.h"
#include "ledger_core/engine/syntax.h"
#include "ledger_core/pages.h"

namespace ledger_core::engine::semantics {

// Maps keyed by account name; lookups take a string_view without a copy.
template <class V>
using NameMap = std::map<std::string, V, std::less<>>;

// Texts of transactions (accounts, currencies, descriptions) are views into the model's pool.
// A transaction's postings are its raw postings, moved over with inferred amounts filled in:
// `amount` is absent only when it was missing and not inferred; `has_cost_or_price` says whether
// the journal wrote a cost or price (the cost or price itself is not kept).
using TxAmount = syntax::RawAmount;
using TxPosting = syntax::RawPosting;

struct Tx {
  std::string_view description;
  syntax::PostingList postings;
  std::uint32_t file = 0;  // index into SemanticModel::files
  Date date;
  std::uint32_t line = 0;

  bool operator==(const Tx&) const = default;
};

// One opened account.
struct AccountInfo {
  std::vector<std::string> currencies;  // declared, sorted, duplicates kept; empty: any currency
  std::filesystem::path file;           // full path of the file holding the open directive
  std::map<std::string, std::string> metadata;
  std::map<std::string, Date> last_assertion_dates;  // currency -> latest assertion date
  Date open_date;
  std::optional<Date> last_assertion;
  std::optional<Date> close_date;

  bool operator==(const AccountInfo&) const = default;
};

struct SourcePosition {
  std::filesystem::path file;
  std::uint32_t line = 0;

  bool operator==(const SourcePosition&) const = default;
};

struct SemanticModel {
  // The journal files (full paths) that `Tx::file` indexes, and the pool that owns the texts the
  // transactions refer to (shared by copies of the model).
  std::vector<std::filesystem::path> files;
  std::shared_ptr<const syntax::TextPool> texts;

  // Journal transactions in directive order, amounts inferred. Padding transactions are not here.
  LargeArray<Tx> transactions;
  // The padding transactions, in creation order. The projected transactions, over which every
  // balance is computed, are `transactions` followed by `padding` (see
  // `projected_size`/`projected`).
  std::vector<Tx> padding;
  std::vector<model::FailedAssertion> failed_assertions;  // in checking order
  // The first transaction that makes the projection incomplete; absent when complete.
  std::optional<SourcePosition> unsupported_at;
  NameMap<AccountInfo> accounts;
  // Earliest date a posting, balance assertion or pad names the account.
  NameMap<Date> earliest_reference;
  // Latest date a posting or pad names the account (assertions do not count).
  NameMap<Date> latest_activity;
  NameMap<std::set<std::string>> used_currencies;
  // Where text appended to a journal file lands, by file index: the number of transactions read
  // up to the end of the file and of the files it includes, and the order in which the files
  // ended. Empty for directives that did not come file by file from the reader.
  std::vector<std::size_t> transactions_through;
  std::vector<std::uint32_t> end_order;

  std::size_t projected_size() const { return transactions.size() + padding.size(); }
  // The i-th projected transaction (0 <= i < projected_size()).
  const Tx& projected(std::size_t i) const {
    return i < transactions.size() ? transactions[i] : padding[i - transactions.size()];
  }
  // Full path of a transaction's journal file.
  const std::filesystem::path& file_of(const Tx& tx) const { return files[tx.file]; }
};

struct Analysis {
  SemanticModel model;
  std::vector<model::Diagnostic> diagnostics;
};

// Analyses the directives (in list order; the list is consumed). `files` are the full paths that
// `RawDirective::file` indexes and `texts` the pool their texts live in; the model keeps both.
// Never fails: every problem is a diagnostic, and the same input always gives the same model and
// diagnostics.
Analysis analyze(std::vector<std::filesystem::path> files, std::shared_ptr<syntax::TextPool> texts,
                 std::vector<syntax::RawDirective> directives);

// Adds transactions appended to the end of journal file `file` to an analysed model, when that
// gives exactly the model an analysis of the whole ledger would: every directive a transaction
// that analyses without a finding, every account it names open, and no balance assertion of its
// accounts and currencies dated after it (so no assertion, pad or finding changes). The model's
// findings then stay as they are. Answers false, the model untouched, otherwise. `texts` holds
// the directives' texts.
bool append_transactions(SemanticModel& model, std::uint32_t file,
                         std::vector<syntax::RawDirective> directives,
                         std::shared_ptr<const syntax::TextPool> texts);

// The sum of the amounts in `currency` of the account's postings over the projected transactions
// dated on or before `date` (inclusive) or strictly before it; zero with no places when none.
// None when the exact sum does not fit the decimal type.
std::optional<Decimal> sum_balance(const SemanticModel& model, std::string_view account,
                                   std::string_view currency, const Date& date, bool inclusive);

}  // namespace ledger_core::engine::semantics
