/*
 * Tests the rules for names, metadata, tolerances and dates that journal data must meet. Most
 * tests run a table of texts through one check and compare a plain yes or no, with the refused
 * rows chosen to break one rule at a time. The tolerance test compares with identical, because
 * there the number of decimal places matters as well as the value.
 */
#include "ledger_core/domain.h"

#include <gtest/gtest.h>

namespace ledger_core::domain {
namespace {

// Takes the plain form only. A bad text fails the test but yields a default value, so the
// remaining rows still run.
Decimal dec(std::string_view text) {
  auto d = Decimal::parse(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d ? *d : Decimal();
}

// A name needs one of the five root words and at least one part after it. Each part starts with an
// ASCII capital and goes on with ASCII letters, digits or hyphens, so "Income:Salary:2024" fails
// on its last part.
TEST(Domain, AccountNames) {
  struct {
    const char* name;
    bool ok;
  } cases[] = {
      {"Assets:Bank-1:CNY", true},
      {"Expenses:Food", true},
      {"Liabilities:Card", true},
      {"Equity:Opening-Balances", true},
      {"Equity:Adjustments", true},
      {"Income:A:B:C9", true},
      {"Assets", false},
      {"Liabilities", false},
      {"Assets:", false},
      {"Assets::Cash", false},
      {"Assets:Cash:", false},
      {"Assets:cash", false},
      {"Assets:1Bank", false},
      {"Income:Salary:2024", false},
      {"Assets:Bank_1", false},
      {"Assets:My Bank", false},
      {"assets:Cash", false},
      {"Other:Cash", false},
      {":Assets:Cash", false},
      {"Assets:Caixa\xC3\xA7", false},  // ç
      {"Assets:现金", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate_account(c.name), c.ok);
  }
}

// Currencies start with a capital and never contain a small letter; metadata keys start with a
// small letter but may contain capitals later.
TEST(Domain, CurrenciesAndMetadataKeys) {
  struct {
    const char* text;
    bool ok;
  } currencies[] = {
      {"CNY", true},  {"USD.X", true}, {"A'B", true},   {"X_1", true},       {"A-", true},
      {"", false},    {"cny", false},  {"1ABC", false}, {"\xC2\xA5", false},  // yen sign
      {"AB$", false}, {"CNy", false},  {"C NY", false},
  };
  for (const auto& c : currencies) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(validate_currency(c.text), c.ok);
  }
  struct {
    const char* text;
    bool ok;
  } keys[] = {
      {"note", true},
      {"a-b_C9", true},
      {"x", true},
      {"Note", false},
      {"_x", false},
      {"9a", false},
      {"", false},
      {"a b", false},
      {"a.b", false},
      {"a:", false},
      {"\xC3\xA9t\xC3\xA9", false},
  };
  for (const auto& c : keys) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(validate_metadata_key(c.text), c.ok);
  }
}

// The text is a std::string built with an explicit length, since a C string would end at the
// embedded zero byte. After the lead byte C2 the next byte decides: 85 and 9F make control
// characters, A0 does not, and a C2 or 85 standing alone is no valid UTF-8.
TEST(Domain, MetadataValuesRefuseControlCharacters) {
  struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"", true},
      {"工资 2024", true},
      {"a \"quoted\" value; with #marks", true},
      {"\xC2\xA0non-breaking", true},  // U+00A0 is no control character
      {"line\nfeed", false},
      {"tab\there", false},
      {"cr\r", false},
      {std::string("nul\0x", 5), false},
      {"del\x7F", false},
      {"next\xC2\x85line", false},  // U+0085
      {"c1 end\xC2\x9F", false},    // U+009F
      {"broken \xC2", false},       // ill-formed UTF-8
      {"broken \x85", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(validate_metadata_value(c.text), c.ok);
  }
}

// The limit itself is still within rounding, on both sides of zero: 0.01 passes and 0.011 does
// not. The inferred tolerance is one unit of the last written place, so 12.30 gives 0.01 and 12
// gives 1.
TEST(Domain, Tolerances) {
  EXPECT_TRUE(rounding_tolerance().identical(dec("0.01")));
  struct {
    const char* amount;
    bool within;
  } cases[] = {
      {"0", true},     {"0.005", true},  {"-0.01", true},   {"0.01", true}, {"0.0100", true},
      {"0.02", false}, {"0.011", false}, {"-0.011", false}, {"1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.amount);
    EXPECT_EQ(within_rounding(dec(c.amount)), c.within);
  }
  struct {
    const char* amount;
    const char* tolerance;
  } inferred[] = {
      {"12.345", "0.001"}, {"12.30", "0.01"}, {"12", "1"}, {"-100.00", "0.01"}, {"-0.0", "0.1"}};
  for (const auto& c : inferred) {
    SCOPED_TRACE(c.amount);
    EXPECT_TRUE(inferred_tolerance(dec(c.amount)).identical(dec(c.tolerance)));
  }
}

// This tests the root word with its colon and does not validate the rest: "Assets:" counts
// although it is no valid account name, while "AssetsX:Cash" does not.
TEST(Domain, AssetOrLiability) {
  struct {
    const char* name;
    bool yes;
  } cases[] = {
      {"Assets:Cash", true},    {"Liabilities:Card", true}, {"Assets:", true},
      {"Assets", false},        {"Liabilities", false},     {"assets:Cash", false},
      {"Equity:Assets", false}, {"AssetsX:Cash", false},    {"Income:Salary", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_asset_or_liability(c.name), c.yes);
  }
}

TEST(Domain, Dates) {
  EXPECT_EQ(format_date(Date{987, 1, 5}), "0987-01-05");
  EXPECT_EQ(format_date(Date{2024, 3, 1}), "2024-03-01");
  EXPECT_EQ(next_day(Date{2024, 2, 28}), (Date{2024, 2, 29}));
  EXPECT_EQ(next_day(Date{2024, 12, 31}), (Date{2025, 1, 1}));
}

}  // namespace
}  // namespace ledger_core::domain
