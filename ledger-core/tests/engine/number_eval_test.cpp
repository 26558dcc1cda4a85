/*
 * Feeds amount texts to evaluate_number, plain literals and expressions alike, and compares the
 * outcome as text. Inexact results are refused, not rounded: 10 / 4 gives 2.5, while 1 / 3 has no
 * finite decimal form.
 */
#include "../../src/engine/number_eval.h"

#include <gtest/gtest.h>

namespace ledger_core::engine::journal {
namespace {

TEST(AmountExpression, ExactValuesOrClearRefusals) {
  struct {
    const char* text;
    bool literal;
    const char* expected;  // the value's text, or the start of the refusal
  } cases[] = {
      {"1,234.50", true, "1234.50"},
      {"-0.10", true, "-0.10"},
      {"1.", true, "1"},
      {"(1200 + 300) / 2", false, "750"},
      {"10 / 4", false, "2.5"},
      {"2 * 3.5 - 0.25", false, "6.75"},
      {"-(2 - 5)", false, "3"},
      {"1.10 * 3", false, "3.30"},
      {"1 / 3", false, "division is not exact"},
      {"1 / (2 - 2)", false, "division by zero"},
      {"79228162514264337593543950335 + 1", false, "amount expression overflows"},
      {"79228162514264337593543950335 * 2", false, "amount expression overflows"},
      {"792281625142643375935439503350", true, "number too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = evaluate_number(c.text, c.literal);
    std::string got = r ? r->to_string() : r.error();
    // rfind from position 0 can match only at the start, so this is a prefix test: a refusal may
    // say more after the expected words.
    EXPECT_EQ(got.rfind(c.expected, 0), 0u) << got;
  }
}

}  // namespace
}  // namespace ledger_core::engine::journal
