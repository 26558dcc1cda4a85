/*
 * Pins down the exact decimal arithmetic that amounts rest on: a sign, a magnitude of up to 2^96 -
 * 1 and a scale of 0 to 28 places. Text in plain, standard and scientific form is parsed, then
 * added, subtracted, compared and printed back. Results are mostly compared as printed text,
 * because that shows the scale and the sign of a zero, which comparison by value ignores. Whatever
 * can't be held exactly must be refused, not rounded.
 */
#include "ledger_core/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ledger_core {
namespace {

using Kind = DecimalError::Kind;

// Reads through the standard form, which also takes underscores. A bad text is recorded as a
// failure and replaced by a default value, so the calling test runs on; ASSERT_TRUE can't be used
// in a function that returns a value.
Decimal dec(std::string_view text) {
  auto d = Decimal::parse_standard(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d ? *d : Decimal();
}

// The largest magnitude, 2^96 - 1.
constexpr const char* kMax = "79228162514264337593543950335";

// Leading zeros and a plus sign vanish, while trailing zeros survive as scale and a minus survives
// even on zero. Thus "007.10" prints as "7.10" with scale 2, and "-0.00" stays negative.
TEST(Decimal, ParseKeepsDigitsScaleAndSign) {
  struct {
    const char* text;
    const char* plain;
    uint32_t scale;
    bool negative;
  } cases[] = {
      {"12.50", "12.50", 2, false},
      {"-0.00", "-0.00", 2, true},
      {"+7", "7", 0, false},
      {"007.10", "7.10", 2, false},
      {".5", "0.5", 1, false},
      {"5.", "5", 0, false},
      {"-0", "-0", 0, true},
      {kMax, kMax, 0, false},
      {"-7.9228162514264337593543950335", "-7.9228162514264337593543950335", 28, true},
      {"0.0000000000000000000000000001", "0.0000000000000000000000000001", 28, false},
      // Trailing zeros past 28 places are dropped: the value stays exact.
      {"1.000000000000000000000000000000", "1.0000000000000000000000000000", 28, false},
      {"0.00000000000000000000000000000000000", "0.0000000000000000000000000000", 28, false},
      // Around the most digits one machine word holds (2^64 has 20).
      {"9999999999999999999", "9999999999999999999", 0, false},
      {"-1234567890.123456789", "-1234567890.123456789", 9, true},
      {"99999999999999999999", "99999999999999999999", 0, false},
      {"18446744073709551616.0", "18446744073709551616.0", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = Decimal::parse(c.text);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->to_string(), c.plain);
    EXPECT_EQ(d->scale(), c.scale);
    EXPECT_EQ(d->is_negative(), c.negative);
  }
}

// The kinds tell the reasons apart. One more than the largest magnitude is Overflow; a nonzero
// digit in the 29th decimal place is Precision, since dropping it would change the value. Anything
// malformed is Syntax, apart from the empty text, which has a kind of its own.
TEST(Decimal, RefusesWhatIsNotANumberOrDoesNotFit) {
  struct {
    const char* text;
    Kind kind;
  } cases[] = {
      {"", Kind::Empty},
      {"-", Kind::Syntax},
      {".", Kind::Syntax},
      {"1.2.3", Kind::Syntax},
      {" 1", Kind::Syntax},
      {"1 ", Kind::Syntax},
      {"1,000", Kind::Syntax},
      {"--1", Kind::Syntax},
      {"1e3", Kind::Syntax},
      {"1_000", Kind::Syntax},  // separators only in the standard form
      {"0x10", Kind::Syntax},
      {"١٢", Kind::Syntax},  // Arabic-Indic digits
      {"79228162514264337593543950336", Kind::Overflow},
      {"792281625142643375935439503350", Kind::Overflow},
      {"0.00000000000000000000000000001", Kind::Precision},
      {"1.00000000000000000000000000001", Kind::Precision},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = Decimal::parse(c.text);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind, c.kind);
  }
}

// An underscore must directly follow a digit, but no digit need come after it: "1_" reads as 1.
// After a sign, a point or another underscore it is refused, and so is one at the start.
TEST(Decimal, StandardFormSkipsSeparatorAfterDigit) {
  struct {
    const char* text;
    const char* plain;  // nullptr: refused
  } cases[] = {
      {"1_000", "1000"}, {"1_000.5_0", "1000.50"}, {"-1_2", "-12"},
      {"1_", "1"},       {"_1", nullptr},          {"1__0", nullptr},
      {"1._5", nullptr}, {"+_1", nullptr},         {"1e2", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = Decimal::parse_standard(c.text);
    if (c.plain == nullptr) {
      EXPECT_FALSE(d.has_value());
    } else {
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(d->to_string(), c.plain);
    }
  }
}

// The exponent is taken off the scale: "1.250e1" has three places, less one, and gives "12.50". A
// negative scale is made up with zeros, so "1e2" becomes "100". The exponent part is required
// here, hence "12" alone is refused, and a zero stays zero however large its exponent.
TEST(Decimal, ScientificFormIsExact) {
  struct {
    const char* text;
    const char* plain;  // nullptr: refused
  } cases[] = {
      {"1e2", "100"},
      {"1E+2", "100"},
      {"1.25e2", "125"},
      {"1.250e1", "12.50"},
      {"5E-3", "0.005"},
      {"-2.5e-1", "-0.25"},
      {"0e999999999999999999", "0"},
      {"1e-28", "0.0000000000000000000000000001"},
      {"7.9228162514264337593543950335e28", kMax},
      {"1e-29", nullptr},  // would have to round
      {"1.23456789012345678901234567891e0", nullptr},
      {"1e29", nullptr},  // too large
      {"1e999999999999999999", nullptr},
      {"1e", nullptr},
      {"e5", nullptr},
      {"1e2.5", nullptr},
      {"1e2e3", nullptr},
      {"12", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = Decimal::parse_scientific(c.text);
    if (c.plain == nullptr) {
      EXPECT_FALSE(d.has_value());
    } else {
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(d->to_string(), c.plain);
    }
  }
}

TEST(Decimal, FromNumbers) {
  EXPECT_EQ(Decimal::from_i64(std::numeric_limits<int64_t>::min()).to_string(),
            "-9223372036854775808");
  EXPECT_EQ(Decimal::from_u64(std::numeric_limits<uint64_t>::max()).to_string(),
            "18446744073709551615");
  // A double becomes the short decimal that denotes it, so 0.1 gives "0.1" and not the long
  // expansion of its binary value. Values too large, too small or not finite are refused.
  struct {
    double value;
    const char* plain;  // nullptr: refused
  } cases[] = {
      {0.1, "0.1"},
      {2.50, "2.5"},
      {0.005, "0.005"},
      {-12.3, "-12.3"},
      {1e22, "10000000000000000000000"},
      {1e-7, "0.0000001"},
      {1e30, nullptr},
      {5e-324, nullptr},
      {std::nan(""), nullptr},
      {std::numeric_limits<double>::infinity(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto d = Decimal::from_f64(c.value);
    if (c.plain == nullptr) {
      EXPECT_FALSE(d.has_value());
    } else {
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(d->to_string(), c.plain);
    }
  }
}

// The operand with fewer places is brought to the scale of the other, so 12.50 plus -12.5 is
// "0.00". A zero result is negative only where both parts added are negative zeros: -0.00 plus -0
// keeps its minus, 0 plus -0.0 does not.
TEST(Decimal, AdditionIsExactAndKeepsTheLargerScale) {
  struct {
    const char* a;
    const char* b;
    const char* sum;
    const char* difference;
  } cases[] = {
      {"0.1", "0.2", "0.3", "-0.1"},
      {"12.50", "-12.5", "0.00", "25.00"},
      {"1", "0.001", "1.001", "0.999"},
      {"-3", "-4.0", "-7.0", "1.0"},
      {"-0.00", "-0", "-0.00", "0.00"},
      {"0", "-0.0", "0.0", "0.0"},
      {kMax, "-1", "79228162514264337593543950334", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    auto sum = dec(c.a).checked_add(dec(c.b));
    ASSERT_TRUE(sum.has_value());
    EXPECT_EQ(sum->to_string(), c.sum);
    auto diff = dec(c.a).checked_sub(dec(c.b));
    if (c.difference == nullptr) {
      EXPECT_FALSE(diff.has_value());
    } else {
      ASSERT_TRUE(diff.has_value());
      EXPECT_EQ(diff->to_string(), c.difference);
    }
  }
}

// In the last row the sum needs the magnitude 79228162514264337593543950341 at scale 1, six more
// than the largest. The addition must fail there instead of giving up the decimal place.
TEST(Decimal, OverflowGivesNoneInsteadOfWrapping) {
  struct {
    const char* a;
    const char* b;
  } cases[] = {
      {kMax, "1"},
      {kMax, kMax},
      {"-79228162514264337593543950335", "-1"},
      // Exact at scale 1 would need more than 96 bits.
      {"7922816251426433759354395034", "0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_FALSE(dec(c.a).checked_add(dec(c.b)).has_value());
  }
  EXPECT_FALSE(dec(kMax).negated().checked_sub(dec("1")).has_value());
}

// Values of different scale are compared as if brought to the same one: 0.1 against 0.09 is 10
// against 9. The rows with the largest magnitude must work although scaling it up would not fit in
// 96 bits. Swapping the operands has to flip the sign, and the operators must agree with compare.
TEST(Decimal, ComparesByValue) {
  struct {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"1.0", "1.00", 0},
      {"-0", "0.000", 0},
      {"0.1", "0.09", 1},
      {"-0.1", "-0.09", -1},
      {"-1", "0", -1},
      {"0.011", "0.01", 1},
      {kMax, "0.0000000000000000000000000001", 1},
      {"7.9228162514264337593543950335", kMax, -1},
      {"-79228162514264337593543950335", "-0.0000000000000000000000000001", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    Decimal a = dec(c.a), b = dec(c.b);
    EXPECT_EQ(a.compare(b), c.order);
    EXPECT_EQ(b.compare(a), -c.order);
    EXPECT_EQ(a == b, c.order == 0);
    EXPECT_EQ(a < b, c.order < 0);
  }
  // identical also looks at scale and sign, so it separates values that compare treats as equal.
  EXPECT_FALSE(dec("1.0").identical(dec("1.00")));
  EXPECT_FALSE(dec("-0").identical(dec("0")));
  EXPECT_TRUE(dec("-0.50").identical(dec("-0.50")));
}

TEST(Decimal, SignAndUnitHelpers) {
  EXPECT_EQ(dec("12.50").negated().to_string(), "-12.50");
  EXPECT_EQ(dec("0.00").negated().to_string(), "-0.00");
  EXPECT_EQ(dec("-3").negated().to_string(), "3");
  EXPECT_EQ(dec("-0.00").abs().to_string(), "0.00");
  EXPECT_TRUE(dec("-0.00").is_zero());
  // The unit follows from the scale alone: three places give 0.001, without the sign of the
  // amount.
  EXPECT_EQ(dec("-12.345").unit_of_last_place().to_string(), "0.001");
  EXPECT_EQ(dec("12").unit_of_last_place().to_string(), "1");
  // from_parts refuses a magnitude or a scale just one past its limit.
  EXPECT_FALSE(Decimal::from_parts(false, Decimal::kMaxMagnitude + 1, 0).has_value());
  EXPECT_FALSE(Decimal::from_parts(false, 1, 29).has_value());
}

}  // namespace
}  // namespace ledger_core
