#pragma once

#include <array>
#include <string>
#include <string_view>

#include "ledger_core/date.h"
#include "ledger_core/decimal.h"

// The small rules on names, currencies, metadata, tolerances and dates. The checks only answer
// true or false; callers choose the error and its words.
namespace ledger_core::domain {

inline constexpr std::array<std::string_view, 5> kRootAccountTypes = {
    "Assets", "Liabilities", "Equity", "Income", "Expenses"};
// The accounts every new ledger opens; the second is the default counter account.
inline constexpr std::string_view kOpeningBalancesAccount = "Equity:Opening-Balances";
inline constexpr std::string_view kAdjustmentsAccount = "Equity:Adjustments";

// A root type, then one or more ":"-separated components, each an ASCII capital letter followed
// by ASCII letters, digits or "-" (Assets:Bank-1 passes; Assets:cash, Assets::Cash do not).
bool validate_account(std::string_view name);
// An ASCII capital letter, then ASCII capitals, digits, "'", "-", "." or "_" (CNY, USD.X, A'B).
bool validate_currency(std::string_view currency);
// An ASCII small letter, then ASCII letters, digits, "-" or "_" (note, a-b_C9).
bool validate_metadata_key(std::string_view key);
// Any UTF-8 text without control characters U+0000-U+001F and U+007F-U+009F; empty passes.
// Text that is not valid UTF-8 fails too.
bool validate_metadata_value(std::string_view value);

// 0.01, with scale 2.
Decimal rounding_tolerance();
// |amount| <= 0.01.
bool within_rounding(const Decimal& amount);
// One unit of the amount's last decimal place with its scale: 12.345 -> 0.001, 12 -> 1.
Decimal inferred_tolerance(const Decimal& amount);

// The name begins with "Assets:" or "Liabilities:"; the name itself is not validated.
bool is_asset_or_liability(std::string_view name);

// "YYYY-MM-DD", the year zero-padded to at least four digits.
std::string format_date(const Date& date);
// The following day of the Gregorian calendar.
Date next_day(const Date& date);

}  // namespace ledger_core::domain
