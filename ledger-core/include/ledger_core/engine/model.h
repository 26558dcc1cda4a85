#pragma once

// The read views that the engine hands out.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ledger_core/date.h"
#include "ledger_core/decimal.h"

namespace ledger_core::engine::model {

// An amount with its currency.
struct AmountView {
  Decimal value;
  std::string currency;

  // Numeric value comparison (1.0 equals 1.00) and exact currency text.
  bool operator==(const AmountView&) const = default;
};

// A balance assertion that does not hold and was not repaired by a pad.
struct FailedAssertion {
  std::string account;
  std::string currency;
  std::filesystem::path file;  // full path of the balance directive's file
  Decimal difference;          // expected minus accumulated, signed
  Date date;                   // the assertion's date
  std::uint32_t line = 0;

  bool operator==(const FailedAssertion&) const = default;
};

// One opened account.
struct AccountView {
  std::string account;
  std::vector<std::string> currencies;  // declared on the open, sorted, duplicates kept
  std::map<std::string, std::string> metadata;
  std::optional<Date> last_assertion;
  std::map<std::string, Date> last_assertion_dates;  // currency -> latest assertion date
  std::vector<std::string> used_currencies;          // ascending
  Date open_date;
  std::optional<Date> close_date;

  bool operator==(const AccountView&) const = default;
};

// One posting of a journal transaction on the requested account.
struct EntryView {
  Date date;
  std::string description;
  std::optional<AmountView> amount;  // absent when missing and not inferred
  std::filesystem::path file;        // full path of the transaction's file
  std::uint32_t line = 0;

  bool operator==(const EntryView&) const = default;
};

// The answer of a calibration preview.
struct CalibrationPreview {
  AmountView balance;             // balance at the end of the date, in the target's currency
  AmountView target;              // as the caller gave it
  Decimal difference;             // target minus balance
  bool exceeds_rounding = false;  // |difference| > 0.01

  bool operator==(const CalibrationPreview&) const = default;
};

}  // namespace ledger_core::engine::model
