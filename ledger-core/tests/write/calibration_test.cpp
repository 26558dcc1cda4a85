/*
 * Runs calibrate, remove_pad and add_assertion of a Writer on a small ledger folder and compares
 * the resulting files byte for byte with expected text. The fixture writes one file per account, a
 * test opens a writer over them, and the journal text, the engine's balance and the returned
 * result are then checked against each other. Loops over cases put the bank file back and open the
 * writer again, since a case would otherwise start from the lines of the one before. The last test
 * calls split_amounts alone, without a ledger.
 */
#include "ledger_core/write/calibration.h"

#include "ledger_core/domain.h"
#include "ops_fixture.h"

namespace ledger_core::write::testing {
namespace {

using engine::model::ErrorCode;

// Leaves 100 CNY in Assets:Bank from 2024-03-01 on, so a real amount of 150 in the cases means a
// difference of 50. The text ends with a line end, which lets the tests append the expected lines
// to it directly.
const std::string kBank =
    "2020-01-01 open Assets:Bank CNY\n"
    "2024-03-01 * \"salary\"\n"
    "  Assets:Bank 100 CNY\n"
    "  Income:Salary -100 CNY\n";

// Assets:Bank is opened with CNY alone, while Assets:Cash names no currency. The currency tests
// depend on that: USD is a mismatch for the bank, but on the cash account only the form of the
// currency can be refused.
class Calibration : public LedgerFixture {
 protected:
  void SetUp() override {
    LedgerFixture::SetUp();
    put("accounts/bank.bean", kBank);
    put("accounts/salary.bean", "2020-01-01 open Income:Salary\n");
    put("accounts/cash.bean", "2020-01-01 open Assets:Cash\n");
    // Closed well before the days the tests use, so naming it has to give the closed error and not
    // the unknown account error.
    put("accounts/old.bean", "2020-01-01 open Expenses:Old\n2021-01-01 close Expenses:Old\n");
  }

  // Fixes the account and the currency; cases about another account or currency build a
  // CalibrationInput by hand.
  static CalibrationInput input(Date day, std::string real, std::vector<Split> splits = {},
                                bool pad_remainder = false) {
    return CalibrationInput{"Assets:Bank", day, dec(real), "CNY", std::move(splits), pad_remainder};
  }
  // Without an amount the split is open and takes the difference when it stands alone. Without a
  // counter account the booking goes against Equity:Adjustments.
  static Split split(std::string description, std::optional<std::string> amount,
                     std::optional<std::string> counter = std::nullopt) {
    return Split{std::move(description),
                 amount ? std::optional<Decimal>(dec(*amount)) : std::nullopt, std::move(counter)};
  }

  // Asks the engine the writer holds after its write, not the file, so it also shows that the
  // write was loaded. When there is no balance it records the failure and returns a default
  // Decimal, so the optional is not read while empty.
  Decimal balance(Date day) {
    auto b = writer->engine().balance("Assets:Bank", day, "CNY");
    EXPECT_TRUE(b.has_value());
    return b ? b->value : Decimal{};
  }
};

// The differences here are 0, 0.01 and -0.01, and 0.01 still counts as rounding. Splits and
// pad_remainder then have no effect: the second case hands in a split of 5, and no transaction for
// it may appear.
TEST_F(Calibration, WithinRoundingWritesOnlyTheAssertion) {
  // The amount is the one at the end of this day. A balance directive is checked at the start of
  // its own day, so the assertion has to carry 2024-04-01.
  const Date day{2024, 3, 31};
  struct Case {
    const char* real;
    std::vector<Split> splits;
    bool pad_remainder;
  } cases[] = {
      {"100", {}, false},
      {"100.01", {split("x", "5")}, true},
      {"99.99", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.real);
    put("accounts/bank.bean", kBank);
    Writer& w = open();
    auto r = w.calibrate(input(day, c.real, c.splits, c.pad_remainder));
    ASSERT_TRUE(r.has_value()) << error_of(r);
    EXPECT_EQ(get("accounts/bank.bean"),
              kBank + "2024-04-01 balance Assets:Bank " + c.real + " CNY\n");
    EXPECT_EQ(r->changed, std::vector<fs::path>{full("accounts/bank.bean")});
  }
  // Calibrating the same day again replaces the line.
  auto again = writer->calibrate(input(day, "100.00"));
  ASSERT_TRUE(again.has_value()) << error_of(again);
  // The last case left an assertion of 99.99 on this date. One line may remain, and it keeps the
  // zeros of "100.00" as given.
  EXPECT_EQ(get("accounts/bank.bean"), kBank + "2024-04-01 balance Assets:Bank 100.00 CNY\n");
}

// Without splits the whole difference is padded, although pad_remainder stays false in these
// calls. The cases cover a year end, a negative amount, and 100.011, whose difference of 0.011 is
// just past the 0.01 that passes as rounding.
TEST_F(Calibration, PadModeDatesThePadOnTheDayAndTheAssertionOnTheNext) {
  struct Case {
    Date day;
    const char* real;
    std::string tail;
  } cases[] = {
      {Date{2024, 3, 31}, "150",
       "2024-03-31 pad Assets:Bank Equity:Adjustments\n2024-04-01 balance Assets:Bank 150 CNY\n"},
      {Date{2024, 12, 31}, "-20.5",
       "2024-12-31 pad Assets:Bank Equity:Adjustments\n2025-01-01 balance Assets:Bank -20.5 CNY\n"},
      {Date{2024, 3, 31}, "100.011",
       "2024-03-31 pad Assets:Bank Equity:Adjustments\n2024-04-01 balance Assets:Bank 100.011 "
       "CNY\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.real);
    put("accounts/bank.bean", kBank);
    Writer& w = open();
    auto r = w.calibrate(input(c.day, c.real));
    ASSERT_TRUE(r.has_value()) << error_of(r);
    EXPECT_EQ(get("accounts/bank.bean"), kBank + c.tail);
    EXPECT_EQ(balance(domain::next_day(c.day)), dec(c.real));
    // The pad was part of the calibration itself, so it is not reported here; add_assertion does
    // report the pad it adds.
    EXPECT_TRUE(r->auto_padded.empty());
  }
}

// Each split becomes a transaction on the day itself, with its amount on the bank and the negative
// on the counter account. They come in the order given, ahead of any pad and of the assertion.
// Double quotes in a description turn into single ones, as they would end the string in the
// journal.
TEST_F(Calibration, SplitsBookTransactionsOnTheDay) {
  const Date day{2024, 3, 31};
  // Transactions are set off from the text before them by an empty line; a pad or an assertion
  // alone is not.
  const std::string header = kBank + "\n";
  struct Case {
    const char* name;
    const char* real;
    std::vector<Split> splits;
    bool pad_remainder;
    std::string tail;
    const char* booked = nullptr;  // the ledger balance afterwards, when not the real amount
  } cases[] = {
      {"one split takes the whole difference",
       "150",
       {split("lunch", std::nullopt, "Income:Salary")},
       false,
       "2024-03-31 * \"lunch\"\n  Assets:Bank 50 CNY\n  Income:Salary -50 CNY\n"
       "2024-04-01 balance Assets:Bank 150 CNY\n"},
      {"two splits equal the difference",
       "200",
       {split("rent \"back\"", "60", "Assets:Cash"), split("gift", "40")},
       false,
       "2024-03-31 * \"rent 'back'\"\n  Assets:Bank 60 CNY\n  Assets:Cash -60 CNY\n"
       "2024-03-31 * \"gift\"\n  Assets:Bank 40 CNY\n  Equity:Adjustments -40 CNY\n"
       "2024-04-01 balance Assets:Bank 200 CNY\n"},
      {"remainder within rounding needs no pad",
       "200.01",
       {split("a", "60"), split("b", "40")},
       false,
       "2024-03-31 * \"a\"\n  Assets:Bank 60 CNY\n  Equity:Adjustments -60 CNY\n"
       "2024-03-31 * \"b\"\n  Assets:Bank 40 CNY\n  Equity:Adjustments -40 CNY\n"
       "2024-04-01 balance Assets:Bank 200.01 CNY\n",
       "200"},
      {"remainder padded on request",
       "200",
       {split("a", "60"), split("b", "30")},
       true,
       "2024-03-31 * \"a\"\n  Assets:Bank 60 CNY\n  Equity:Adjustments -60 CNY\n"
       "2024-03-31 * \"b\"\n  Assets:Bank 30 CNY\n  Equity:Adjustments -30 CNY\n"
       "2024-03-31 pad Assets:Bank Equity:Adjustments\n"
       "2024-04-01 balance Assets:Bank 200 CNY\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("accounts/bank.bean", kBank);
    Writer& w = open();
    auto r = w.calibrate(input(day, c.real, c.splits, c.pad_remainder));
    ASSERT_TRUE(r.has_value()) << error_of(r);
    EXPECT_EQ(get("accounts/bank.bean"), header + c.tail);
    // The bookings stay in the file of the calibrated account, even the one between the bank and
    // Assets:Cash.
    EXPECT_EQ(get("transfers.bean"), "");
    // With 60 and 40 booked on top of 100 the ledger stands at 200, while the assertion says
    // 200.01. The leftover 0.01 is within rounding and is booked nowhere.
    EXPECT_EQ(balance(Date{2024, 4, 1}), dec(c.booked ? c.booked : c.real));
  }
}

TEST_F(Calibration, RefusalsWriteNothing) {
  const Date day{2024, 3, 31};
  struct Case {
    const char* name;
    CalibrationInput in;
    std::string expected;
  } cases[] = {
      {"splits short of the difference", input(day, "200", {split("a", "60"), split("b", "30")}),
       "split amounts 90 do not equal difference 100"},
      {"a split without amount among several",
       input(day, "200", {split("a", "60"), split("b", std::nullopt)}),
       "split amounts missing amount do not equal difference 100"},
      {"unknown counter account", input(day, "200", {split("a", std::nullopt, "Expenses:Nope")}),
       "account not found: Expenses:Nope"},
      {"closed counter account", input(day, "200", {split("a", std::nullopt, "Expenses:Old")}),
       "account is closed: Expenses:Old"},
      {"description with a line break", input(day, "200", {split("a\nb", std::nullopt)}),
       "invalid argument: 描述不合法"},
      {"currency mismatch", CalibrationInput{"Assets:Bank", day, dec("1"), "USD", {}, false},
       "currency mismatch for account Assets:Bank"},
      {"unknown account", CalibrationInput{"Assets:Nope", day, dec("1"), "CNY", {}, false},
       "account not found: Assets:Nope"},
      {"closed account", CalibrationInput{"Expenses:Old", day, dec("1"), "CNY", {}, false},
       "account is closed: Expenses:Old"},
      {"bad currency on an open account",
       CalibrationInput{"Assets:Cash", day, dec("1"), "C\nY", {}, false},
       "invalid argument: 非法币种：C\nY"},
  };
  // One writer serves all the cases, which works only because a refusal changes neither the files
  // nor what later calls see.
  Writer& w = open();
  const auto before = snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = w.calibrate(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.expected);
    // Compares two conditions, so it passes when both hold or neither does. One line can thus
    // serve the split cases and the others.
    EXPECT_EQ(r.error().kind() == EngineError::Kind::SplitMismatch,
              r.error().code() == ErrorCode::BalanceFailed);
    EXPECT_EQ(snapshot(), before);
  }
}

// Calibration puts the pad on 2024-03-31 and the assertion on 2024-04-01. remove_pad is given the
// date of the assertion, and the currency has to match as well: EUR finds no pad.
TEST_F(Calibration, RemovePadLeavesTheAssertionFailing) {
  Writer& w = open();
  ASSERT_TRUE(w.calibrate(input(Date{2024, 3, 31}, "150")).has_value());
  EXPECT_EQ(error_of(w.remove_pad("Assets:Bank", Date{2024, 4, 1}, "EUR")),
            "pad not found for Assets:Bank before 2024-04-01");
  EXPECT_EQ(error_of(w.remove_pad("Assets:Nope", Date{2024, 4, 1}, "CNY")),
            "account not found: Assets:Nope");

  auto r = w.remove_pad("Assets:Bank", Date{2024, 4, 1}, "CNY");
  ASSERT_TRUE(r.has_value()) << error_of(r);
  EXPECT_TRUE(r->pad_removed);
  // Removing the pad makes the assertion fail, and that must not bring a new pad in.
  EXPECT_TRUE(r->auto_padded.empty());
  EXPECT_EQ(get("accounts/bank.bean"), kBank + "2024-04-01 balance Assets:Bank 150 CNY\n");
  // The ledger holds 100 again while the assertion still says 150, so a failed balance has to be
  // among the diagnostics.
  bool failing = false;
  for (const auto& d : r->diagnostics) failing |= d.code == ErrorCode::BalanceFailed;
  EXPECT_TRUE(failing);
  EXPECT_EQ(error_of(w.remove_pad("Assets:Bank", Date{2024, 4, 1}, "CNY")),
            "pad not found for Assets:Bank before 2024-04-01");
}

// Here the date is that of the assertion itself; calibrate would move it to the next day.
TEST_F(Calibration, AddAssertionWritesOnTheGivenDayAndPadsItWhenItFails) {
  Writer& w = open();
  EXPECT_EQ(error_of(w.add_assertion("Expenses:Old", Date{2024, 5, 1}, dec("1"), "CNY")),
            "account is closed: Expenses:Old");
  EXPECT_EQ(error_of(w.add_assertion("Assets:Bank", Date{2024, 5, 1}, dec("1"), "USD")),
            "currency mismatch for account Assets:Bank");
  EXPECT_EQ(error_of(w.add_assertion("Assets:Cash", Date{2024, 5, 1}, dec("1"), "cny")),
            "invalid argument: 非法币种：cny");

  auto holds = w.add_assertion("Assets:Bank", Date{2024, 5, 1}, dec("100"), "CNY");
  ASSERT_TRUE(holds.has_value()) << error_of(holds);
  EXPECT_EQ(get("accounts/bank.bean"), kBank + "2024-05-01 balance Assets:Bank 100 CNY\n");

  // The same day is asserted again with 120, which replaces the line with 100. The ledger is 20
  // short, so a pad goes in on the day before.
  auto fails = w.add_assertion("Assets:Bank", Date{2024, 5, 1}, dec("120"), "CNY");
  ASSERT_TRUE(fails.has_value()) << error_of(fails);
  EXPECT_EQ(get("accounts/bank.bean"),
            kBank +
                "2024-04-30 pad Assets:Bank Equity:Adjustments\n2024-05-01 balance Assets:Bank 120 "
                "CNY\n");
  ASSERT_EQ(fails->auto_padded.size(), 1u);
  EXPECT_EQ(fails->auto_padded[0].amount, dec("20"));
}

TEST(SplitAmounts, OneOpenSplitTakesTheDifference) {
  const Decimal diff = dec("12.50");
  auto one = split_amounts({Split{"a", std::nullopt, std::nullopt}}, diff);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_TRUE((*one)[0].identical(diff));
  // The amounts add up to 3.0 and not to 12.50, yet the call succeeds. Whoever calls it has to
  // compare the sum with the difference, as a remainder may be padded.
  auto two = split_amounts(
      {Split{"a", dec("1"), std::nullopt}, Split{"b", dec("2.0"), std::nullopt}}, diff);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->size(), 2u);
  // 11.50 would be left for the open split, but an open one is accepted only when it is alone.
  EXPECT_EQ(
      error_of(split_amounts(
          {Split{"a", std::nullopt, std::nullopt}, Split{"b", dec("1"), std::nullopt}}, diff)),
      "split amounts missing amount do not equal difference 12.50");
}

}  // namespace
}  // namespace ledger_core::write::testing
