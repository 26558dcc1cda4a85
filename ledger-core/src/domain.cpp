/*
 * Checks the text forms of accounts, currencies and metadata, and offers small helpers for dates
 * and tolerances. The validators scan left to right and stop at the first byte or component that
 * breaks a rule. They keep no state, so they can be called in any order. They return a bare bool,
 * and the caller words the error.
 */
#include "ledger_core/domain.h"

#include "ledger_core/unicode.h"

namespace ledger_core::domain {
namespace {

// Byte-wise ASCII classes: every byte of a non-ASCII character is >= 0x80 and fails them all.
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool valid_component(std::string_view c) {
  // Stricter than the journal reader's is_account, which also lets a later component start with a
  // digit or a non-ASCII letter: "2024" fails here.
  if (c.empty() || !is_upper(c[0])) return false;
  for (size_t i = 1; i < c.size(); ++i) {
    char ch = c[i];
    if (!is_upper(ch) && !is_lower(ch) && !is_digit(ch) && ch != '-') return false;
  }
  return true;
}

}  // namespace

bool validate_account(std::string_view name) {
  size_t colon = name.find(':');
  std::string_view root = name.substr(0, colon);
  bool known_root = false;
  for (std::string_view r : kRootAccountTypes) known_root = known_root || r == root;
  // The npos test must come before the substr below: npos + 1 wraps to 0 and would check the root
  // again as a component.
  if (!known_root || colon == std::string_view::npos) return false;
  std::string_view rest = name.substr(colon + 1);
  while (true) {
    size_t next = rest.find(':');
    if (!valid_component(rest.substr(0, next))) return false;
    if (next == std::string_view::npos) return true;
    // After a trailing colon, as in "Assets:Bank:", an empty rest is left, and the next pass
    // rejects it.
    rest.remove_prefix(next + 1);
  }
}

bool validate_currency(std::string_view currency) {
  if (currency.empty() || !is_upper(currency[0])) return false;
  for (size_t i = 1; i < currency.size(); ++i) {
    char c = currency[i];
    if (!is_upper(c) && !is_digit(c) && c != '\'' && c != '-' && c != '.' && c != '_') {
      return false;
    }
  }
  return true;
}

bool validate_metadata_key(std::string_view key) {
  if (key.empty() || !is_lower(key[0])) return false;
  for (size_t i = 1; i < key.size(); ++i) {
    char c = key[i];
    if (!is_upper(c) && !is_lower(c) && !is_digit(c) && c != '-' && c != '_') return false;
  }
  return true;
}

bool validate_metadata_value(std::string_view value) {
  size_t pos = 0;
  while (pos < value.size()) {
    auto byte = static_cast<unsigned char>(value[pos]);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7F) return false;
      ++pos;
      continue;
    }
    size_t start = pos;
    char32_t cp = unicode::next_code_point(value, pos);
    // The C1 control characters take two bytes in UTF-8, so the single-byte test above cannot
    // catch them.
    if (cp >= 0x80 && cp <= 0x9F) return false;
    // A replacement character really written in the text decodes to the same value as bad input,
    // so the source bytes tell the two apart.
    if (cp == unicode::kReplacement && value.substr(start, pos - start) != "\xEF\xBF\xBD") {
      return false;  // ill-formed UTF-8 would corrupt the journal line
    }
  }
  return true;
}

Decimal rounding_tolerance() {
  // One hundredth always fits; the fallback is never taken.
  return Decimal::from_parts(false, 1, 2).value_or(Decimal());
}

// The sign is ignored and the limit is included: -0.01 is within rounding, 0.011 is not.
bool within_rounding(const Decimal& amount) { return amount.abs() <= rounding_tolerance(); }

Decimal inferred_tolerance(const Decimal& amount) { return amount.unit_of_last_place(); }

// The colon is part of the prefix, so a bare "Assets" does not match.
bool is_asset_or_liability(std::string_view name) {
  return name.starts_with("Assets:") || name.starts_with("Liabilities:");
}

std::string format_date(const Date& date) { return date.to_string(); }

Date next_day(const Date& date) { return date.next_day(); }

}  // namespace ledger_core::domain
