/*
 * Table-driven checks of how request text becomes amounts, optional split amounts and dates, and
 * how file paths are turned into text for responses. Two helpers flatten an amount parse into one
 * string, so a table row can expect either a decimal or an error message. No test here loads a
 * ledger.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ledger_commands/bus.h"

namespace ledger_commands::bus {
namespace {

// The decimal's text, or "error: <message>".
std::string amount_text(const std::string& value) {
  auto parsed = parse_amount(dto::AmountInput{value, "CNY"});
  if (!parsed) return "error: " + parsed.error().message;
  // This check is non-fatal, so a wrong currency is reported under the caller's trace while the
  // decimal is still returned and compared.
  EXPECT_EQ(parsed->currency, "CNY");
  return parsed->value.to_string();
}

// Three outcomes become text: a failed parse, a successful parse that holds no amount ("none"),
// and a decimal.
std::string split_text(const std::optional<std::string>& value) {
  auto parsed = parse_split_amount(value);
  if (!parsed) return "error: " + parsed.error().message;
  // The first dereference opens the result, the second the optional inside it.
  return *parsed ? (*parsed)->to_string() : "none";
}

// Blanks around the number are dropped, the ideographic space U+3000 included, and written
// decimals are kept: "10.50" stays "10.50". An exponent is worked out, so "1.25E-1" gives 0.125.
// Error messages quote the input with its blanks.
TEST(RequestParsing, Amounts) {
  const struct {
    std::string value;
    std::string expected;
  } cases[] = {
      {"10.50", "10.50"},
      {"100", "100"},
      {" \t12.30\u3000", "12.30"},
      {"-0.01", "-0.01"},
      {"+7", "7"},
      {"1_000.5", "1000.5"},
      {"1e2", "100"},
      {"1.25E-1", "0.125"},
      {" 2.5e1 ", "25"},
      {"", "error: 无法解析金额："},
      {"   ", "error: 无法解析金额：   "},
      {" 12x ", "error: 无法解析金额： 12x "},
      {"1,000", "error: 无法解析金额：1,000"},
      {"e", "error: 无法解析金额：e"},
      {"1e", "error: 无法解析金额：1e"},
      {"0x10", "error: 无法解析金额：0x10"},
      // Too many digits to be held exactly: refused rather than rounded.
      {"1.00000000000000000000000000001e0",
       "error: 无法解析金额：1.00000000000000000000000000001e0"},
      {"1e40", "error: 无法解析金额：1e40"},
  };
  for (const auto& c : cases) {
    // Brackets make leading and trailing blanks visible in a failure.
    SCOPED_TRACE("[" + c.value + "]");
    EXPECT_EQ(amount_text(c.value), c.expected);
  }
}

// Unlike a plain amount, blank text here means no amount instead of an error, and the message for
// " abc " quotes "abc" without its blanks.
TEST(RequestParsing, SplitAmountsNameTheTrimmedText) {
  const struct {
    std::optional<std::string> value;
    std::string expected;
  } cases[] = {
      {std::nullopt, "none"}, {"", "none"},    {" \t ", "none"},
      {" 3.10 ", "3.10"},     {"5e-1", "0.5"}, {" abc ", "error: 无法解析金额：abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<null>"));
    EXPECT_EQ(split_text(c.value), c.expected);
  }
}

// Only the exact ten-character form passes, with no trimming, and the day must exist: 29 February
// is accepted for 2024 but not for 2023.
TEST(RequestParsing, Dates) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"2024-03-05", true},   {"2024-02-29", true},        {"0000-01-01", true},
      {"2024-02-30", false},  {"2023-02-29", false},       {"2024-04-31", false},
      {" 2024-03-05", false}, {"2024-03-05 ", false},      {"2024/03/05", false},
      {"2024-3-05", false},   {"2024-13-01", false},       {"2024-00-01", false},
      {"2024-01-32", false},  {"2024-01-00", false},       {"", false},
      {"24-03-05", false},    {"2024-03-05T00:00", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto date = parse_date(c.text);
    EXPECT_EQ(date.has_value(), c.ok);
    if (!date) {
      EXPECT_EQ(date.error().code, "invalid_argument");
      EXPECT_EQ(date.error().message, "无法解析日期：" + c.text);
    }
  }
}

// Both functions strip the root, with or without its trailing slash, and replace the invalid byte
// 0xff by U+FFFD. They differ on a backslash: display_path keeps it, relative_file_path turns it
// into a slash.
TEST(RequestParsing, PathsAreShownRelativeToTheRoot) {
  const struct {
    const char* path;
    const char* root;
    const char* shown;
    const char* listed;
  } cases[] = {
      {"/l/main.bean", "/l", "main.bean", "main.bean"},
      {"/l/accounts/cash.bean", "/l/", "accounts/cash.bean", "accounts/cash.bean"},
      {"/l/a\\b.bean", "/l", "a\\b.bean", "a/b.bean"},
      // Components are compared whole: "/ledger" is not under "/l".
      {"/ledger/main.bean", "/l", "/ledger/main.bean", "/ledger/main.bean"},
      {"/other/x.bean", "/l", "/other/x.bean", "/other/x.bean"},
      {"/l/bad\xff.bean", "/l", "bad\xEF\xBF\xBD.bean", "bad\xEF\xBF\xBD.bean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(display_path(c.path, c.root), c.shown);
    EXPECT_EQ(relative_file_path(c.path, c.root), c.listed);
  }
}

}  // namespace
}  // namespace ledger_commands::bus
