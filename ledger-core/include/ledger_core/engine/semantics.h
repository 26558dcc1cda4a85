#pragma once

// The analysis of raw directives into the semantic model: accounts, transactions with inferred
// amounts, balance assertions checked against running balances, pads turned into padding
// transactions, usage per account, and the findings as diagnostics.

#include <cstdint>
#include <filesystem>
#include <map>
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

namespace ledger_core::engine::semantics {

// Maps keyed by account name; lookups take a string_view without a copy.
template <class V>
using NameMap = std::map<std::string, V, std::less<>>;

struct TxPosting {
  std::string account;
  std::optional<model::AmountView> amount;  // absent only when missing and not inferred

  bool operator==(const TxPosting&) const = default;
};

struct Tx {
  std::string description;
  std::vector<TxPosting> postings;
  std::filesystem::path file;  // full path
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
  // Journal transactions in directive order, amounts inferred. Padding transactions are not here.
  std::vector<Tx> transactions;
  // The padding transactions, in creation order. The projected transactions, over which every
  // balance is computed, are `transactions` followed by `padding` (see `projected_size`/`projected`).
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

  std::size_t projected_size() const { return transactions.size() + padding.size(); }
  // The i-th projected transaction (0 <= i < projected_size()).
  const Tx& projected(std::size_t i) const {
    return i < transactions.size() ? transactions[i] : padding[i - transactions.size()];
  }

  bool operator==(const SemanticModel&) const = default;
};

struct Analysis {
  SemanticModel model;
  std::vector<model::Diagnostic> diagnostics;
};

// Analyses the directives (in list order; the list is consumed). Never fails: every problem is a
// diagnostic, and the same input always gives the same model and diagnostics.
Analysis analyze(std::vector<syntax::RawDirective> directives);

// The sum of the amounts in `currency` of the account's postings over the projected transactions
// dated on or before `date` (inclusive) or strictly before it; zero with no places when none.
// None when the exact sum does not fit the decimal type.
std::optional<Decimal> sum_balance(const SemanticModel& model, std::string_view account,
                                   std::string_view currency, const Date& date, bool inclusive);

}  // namespace ledger_core::engine::semantics
