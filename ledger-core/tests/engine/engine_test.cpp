#include "ledger_core/engine/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../../src/engine/incremental_analysis.h"
#include "journal_samples.h"
#include "ledger_fixture.h"

namespace ledger_core::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A bad date here is a mistake in the test itself, so it aborts at once rather than letting later
// checks run on a made-up value.
Date day(const char* text) {
  auto d = Date::parse(text);
  if (!d) std::abort();
  return *d;
}

Decimal dec(const char* text) {
  auto d = Decimal::parse(text);
  if (!d) std::abort();
  return *d;
}

class EngineTest : public testing::LedgerFixture {
 protected:
  // Other files of a ledger must be written before this call, because the includes are followed
  // while loading. A load that fails altogether ends the program after printing its message;
  // findings within the journal are no such failure and are read from the engine afterwards.
  Engine load(const std::string& main) {
    write("main.bean", main);
    auto s = store();
    auto r = Engine::load_store(*s);
    if (!r) {
      ADD_FAILURE() << r.error().message();
      std::abort();
    }
    return std::move(*r);
  }

  std::vector<std::string> diags(const Engine& e) const { return describe(e.diagnostics()); }

  // Folds an amount or an error message into one string, so that a table can expect either in the
  // same column.
  static std::string text(const Result<model::AmountView, EngineError>& r) {
    if (!r) return r.error().message();
    return r->value.to_string() + " " + r->currency;
  }
};

// Only Assets:Bank declares a currency; the other accounts accept any. Adding or removing a line
// here shifts the line numbers expected in the tests that start with this text.
const char* kOpens =
    "2024-01-01 open Assets:Cash\n"
    "2024-01-01 open Assets:Bank USD\n"
    "2024-01-01 open Equity:Opening-Balances\n"
    "2024-01-01 open Expenses:Food\n";

TEST_F(EngineTest, EmptyLedger) {
  Engine e = load("");
  EXPECT_THAT(e.diagnostics(), IsEmpty());
  EXPECT_THAT(e.model().transactions, IsEmpty());
  EXPECT_THAT(e.model().accounts, IsEmpty());
  EXPECT_THAT(e.model().used_currencies, IsEmpty());
  EXPECT_THAT(e.files(), ElementsAre(full("main.bean")));
}

// Transactions get no tolerance: 10 USD against -9.99 USD leaves 0.01 and is reported, although a
// balance assertion would let such a difference pass. A single missing amount is the negated sum
// of the others, here -50 USD.
TEST_F(EngineTest, TransactionsBalanceExactlyAndMissingAmountsAreInferred) {
  Engine e =
      load(std::string(kOpens) +
           "2024-01-02 * \"off by a cent\"\n  Assets:Cash 10 USD\n  Expenses:Food -9.99 USD\n"
           "2024-01-03 * \"inferred\"\n  Assets:Cash 50 USD\n  Expenses:Food\n"
           "2024-01-04 * \"two missing\"\n  Assets:Cash 50 USD\n  Expenses:Food\n  Assets:Bank\n"
           "2024-01-05 * \"sums to zero\"\n  Assets:Cash 5 USD\n  Assets:Cash -5.00 USD\n  "
           "Expenses:Food\n");
  EXPECT_THAT(
      diags(e),
      ElementsAre("transaction_not_balanced@main.bean:5 transaction does not balance to zero",
                  "unsupported_directive@main.bean:11 multiple postings without amount are "
                  "outside the supported subset"));
  const auto& txs = e.model().transactions;
  ASSERT_EQ(txs.size(), 4u);
  EXPECT_EQ(txs[1].postings[1].amount, (semantics::TxAmount{dec("-50"), "USD"}));
  EXPECT_EQ(txs[2].postings[1].amount->value.to_string(), "-50");
  // Of two missing amounts the first takes the whole remainder and the second stays empty.
  EXPECT_FALSE(txs[2].postings[2].amount);
  EXPECT_EQ(txs[3].postings[2].amount->value.to_string(), "0.00");  // no minus on a zero
  // The finding about two missing amounts carries the code for unsupported directives, yet it does
  // not mark the projection as incomplete.
  EXPECT_FALSE(e.model().unsupported_at);
}

// With 50 USD and 20 EUR there is no single currency for the missing amount, and a lone posting
// without an amount offers none at all. Both leave the balances unknown, so the line of the
// transaction is kept in unsupported_at and ensure_projection_complete turns it into an error.
TEST_F(EngineTest, MissingAmountThatCannotBeInferredMakesProjectionIncomplete) {
  struct {
    const char* postings;
  } cases[] = {{"  Assets:Cash 50 USD\n  Assets:Cash 20 EUR\n  Expenses:Food\n"},
               {"  Expenses:Food\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.postings);
    Engine e = load(std::string(kOpens) + "2024-01-02 * \"x\"\n" + c.postings);
    EXPECT_THAT(diags(e), ::testing::Contains("unsupported_directive@main.bean:5 cannot infer a "
                                              "missing amount across multiple currencies"));
    ASSERT_TRUE(e.model().unsupported_at);
    EXPECT_EQ(e.model().unsupported_at->line, 5u);
    auto r = e.ensure_projection_complete();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unsupported directive at " + full("main.bean").string() + ":5");
  }
}

TEST_F(EngineTest, CostOrPriceIsOutsideTheSubsetAndBlocksBalances) {
  Engine e =
      load(std::string(kOpens) +
           "2024-01-02 * \"fx\"\n  Assets:Cash 10 EUR @ 1.1 USD\n  Assets:Bank -11 USD\n"
           "2024-01-03 * \"fx again\"\n  Assets:Cash 10 EUR {1.1 USD}\n  Assets:Bank -11 USD\n");
  auto d = diags(e);
  ASSERT_GE(d.size(), 2u);
  EXPECT_EQ(d[0],
            "unsupported_directive@main.bean:5 cost and price are outside the supported subset");
  EXPECT_EQ(d[2],
            "unsupported_directive@main.bean:8 cost and price are outside the supported subset");
  EXPECT_EQ(e.model().unsupported_at->line, 5u);
  EXPECT_EQ(text(e.balance("Assets:Cash", day("2024-12-31"), "EUR")),
            "unsupported directive at " + full("main.bean").string() + ":5");
}

// The transaction of 2024-02-01 is written after the assertion but has the same date. Were it
// counted, 99.995 would become 104.995 and the first case would fail. Without it the differences
// are 0.005, which is tolerated, and 0.02, which is not.
TEST_F(EngineTest, BalanceAssertionsCountEntriesStrictlyBeforeTheirDate) {
  struct {
    const char* amount;
    std::vector<std::string> diagnostics;
  } cases[] = {
      {"99.995", {}},
      {"99.98",
       {"balance_failed@main.bean:8 balance failed for Assets:Cash: expected 100.00 USD, "
        "accumulated "
        "99.98 USD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.amount);
    Engine e =
        load(std::string(kOpens) + "2024-01-31 * \"in\"\n  Assets:Cash " + c.amount +
             " USD\n  Equity:Opening-Balances\n"
             "2024-02-01 balance Assets:Cash 100.00 USD\n"
             "2024-02-01 * \"same day, not counted\"\n  Assets:Cash 5 USD\n  Expenses:Food\n");
    EXPECT_EQ(diags(e), c.diagnostics);
    // A balance query counts the entries of its own date.
    EXPECT_EQ(e.balance("Assets:Cash", day("2024-02-01"), "USD")->value,
              dec(c.amount).checked_add(dec("5")));
    EXPECT_EQ(e.balance("Assets:Cash", day("2024-01-31"), "USD")->value, dec(c.amount));
  }
  Engine e = load(std::string(kOpens) +
                  "2024-01-31 * \"in\"\n  Assets:Cash 99.98 USD\n  Equity:Opening-Balances\n"
                  "2024-02-01 balance Assets:Cash 100.00 USD\n");
  // The stored difference is the expected amount less the accumulated one: 100.00 - 99.98 = 0.02,
  // positive when money is missing.
  EXPECT_THAT(e.model().failed_assertions,
              ElementsAre(model::FailedAssertion{"Assets:Cash", "USD", full("main.bean"),
                                                 dec("0.02"), day("2024-02-01"), 8}));
}

// Postings dated after the last assertion of an account count for none of its assertions; but
// one currency's last assertion does not end what another currency's later one counts.
TEST_F(EngineTest, AnAccountsCurrenciesAreAssertedUntilTheirOwnLastDates) {
  // The 7 USD of January 20 come after the last EUR assertion but before the USD one, so they must
  // still be summed. Stopping the whole account at its first finished currency would make the
  // assertion of 2024-02-01 see 0 USD.
  Engine e = load(std::string(kOpens) +
                  "2024-01-02 * \"in\"\n  Assets:Cash 10 EUR\n  Equity:Opening-Balances\n"
                  "2024-01-10 balance Assets:Cash 10 EUR\n"
                  "2024-01-20 * \"in\"\n  Assets:Cash 7 USD\n  Equity:Opening-Balances\n"
                  "2024-01-25 * \"after the last of EUR\"\n  Assets:Cash 1 EUR\n"
                  "  Equity:Opening-Balances\n"
                  "2024-02-01 balance Assets:Cash 7 USD\n"
                  "2024-02-02 * \"after every assertion\"\n  Assets:Cash 5 USD\n"
                  "  Equity:Opening-Balances\n");
  EXPECT_EQ(diags(e), std::vector<std::string>{});
  // Queries are not cut off at the last assertion: 7 + 5 USD and 10 + 1 EUR.
  EXPECT_EQ(e.balance("Assets:Cash", day("2024-02-02"), "USD")->value, dec("12"));
  EXPECT_EQ(e.balance("Assets:Cash", day("2024-02-02"), "EUR")->value, dec("11"));
}

// An account's postings come file after file, each file in its own date order: assertions see
// them merged by date, whatever the order of the files and of the lines within one.
TEST_F(EngineTest, AssertionsSeePostingsOfSeveralFilesInDateOrder) {
  auto tx = [](const char* date, const char* amount) {
    return std::string(date) + " * \"x\"\n  Assets:Cash " + amount +
           " USD\n  Equity:Opening-Balances\n";
  };
  // The amounts are different powers of two, so any sum tells exactly which postings were counted.
  write("a.bean", tx("2024-01-01", "1") + tx("2024-01-10", "2") + tx("2024-01-20", "4"));
  write("b.bean", tx("2024-01-05", "8") + tx("2024-01-15", "16"));
  // By January 4 the postings are 1, 128 and 32, which makes 161; 8 and 2 bring 171, 16 brings
  // 187, and 4 and 64 bring 255. The assertion of 0 USD fails on purpose, to show the sum reached
  // at that point, and does not disturb the one after it.
  Engine e = load(std::string(kOpens) + "include \"a.bean\"\ninclude \"b.bean\"\n" +
                  tx("2024-01-03", "32") + tx("2024-01-25", "64") + tx("2024-01-02", "128") +
                  "2024-01-04 balance Assets:Cash 161 USD\n"
                  "2024-01-12 balance Assets:Cash 171 USD\n"
                  "2024-01-16 balance Assets:Cash 0 USD\n"
                  "2024-01-31 balance Assets:Cash 255 USD\n");
  EXPECT_EQ(diags(e), std::vector<std::string>{
                          "balance_failed@main.bean:18 balance failed for Assets:Cash: expected "
                          "0 USD, accumulated 187 USD"});
}

TEST_F(EngineTest, ExplicitToleranceAndDuplicateAssertions) {
  Engine e = load(std::string(kOpens) +
                  "2024-01-02 * \"in\"\n  Assets:Cash 99 USD\n  Equity:Opening-Balances\n"
                  "2024-02-01 balance Assets:Cash 100 ~ 1 USD\n"
                  "2024-02-01 balance Assets:Cash 100 ~ 1 USD\n"
                  "2024-02-01 balance Assets:Cash 120 USD\n");
  EXPECT_THAT(
      diags(e),
      ElementsAre("duplicate_balance@main.bean:10 duplicate balance assertion for Assets:Cash on "
                  "2024-02-01",
                  "balance_failed@main.bean:10 balance failed for Assets:Cash: expected 120 USD, "
                  "accumulated 99 USD"));
  EXPECT_EQ(e.model().accounts.at("Assets:Cash").last_assertion, day("2024-02-01"));
}

// The assertion of 100 USD finds 40 USD, so the pad supplies the missing 60. The padding carries
// the date and line of the pad, not of the assertion, and therefore already counts on 2024-01-01.
// The second assertion then holds by itself and adds no further padding.
TEST_F(EngineTest, PadCreatesPaddingTransaction) {
  Engine e = load(std::string(kOpens) +
                  "2024-01-01 pad Assets:Cash Equity:Opening-Balances\n"
                  "2024-01-10 * \"in\"\n  Assets:Cash 40 USD\n  Expenses:Food\n"
                  "2024-02-01 balance Assets:Cash 100 USD\n"
                  "2024-03-01 balance Assets:Cash 100 USD\n");
  EXPECT_THAT(e.diagnostics(), IsEmpty());
  ASSERT_EQ(e.model().padding.size(), 1u);
  const semantics::Tx& pad = e.model().padding[0];
  EXPECT_EQ(pad.description, "P (Padding inserted for Balance of 100 USD)");
  EXPECT_EQ(pad.date, day("2024-01-01"));
  EXPECT_EQ(pad.line, 5u);
  EXPECT_THAT(
      pad.postings,
      ElementsAre(
          semantics::TxPosting{"Assets:Cash", semantics::TxAmount{dec("60"), "USD"}},
          semantics::TxPosting{"Equity:Opening-Balances", semantics::TxAmount{dec("-60"), "USD"}}));
  EXPECT_EQ(text(e.balance("Assets:Cash", day("2024-01-01"), "USD")), "60 USD");
  EXPECT_EQ(text(e.balance("Equity:Opening-Balances", day("2024-01-01"), "USD")), "-60 USD");
  EXPECT_EQ(e.entries("Assets:Cash")->size(), 1u);  // padding never shows as an entry
  // No transaction in the journal posts to this account; its currency comes from the padding
  // alone.
  EXPECT_THAT(e.used_currencies("Equity:Opening-Balances"), ElementsAre("USD"));
}

TEST_F(EngineTest, UnusedPads) {
  Engine e = load(std::string(kOpens) +
                  "2024-01-01 pad Assets:Cash Equity:Opening-Balances\n"  // 5: replaced
                  "2024-01-02 pad Assets:Cash Equity:Opening-Balances\n"  // 6: used
                  "2024-02-01 balance Assets:Cash 100 USD\n"              // 7
                  "2024-02-02 pad Assets:Cash Equity:Opening-Balances\n"  // 8: already holds
                  "2024-03-01 balance Assets:Cash 100 USD\n"              // 9
                  "2024-03-01 pad Assets:Bank Equity:Opening-Balances\n"  // 10: after, same date
                  "2024-03-01 balance Assets:Bank 0 USD\n"                // 11
                  "2024-02-01 balance Assets:Bank 0 USD\n");              // 12
  EXPECT_THAT(diags(e), ElementsAre("unused_pad@main.bean:5 unused pad for Assets:Cash",
                                    "unused_pad@main.bean:8 unused pad for Assets:Cash",
                                    "unused_pad@main.bean:10 unused pad for Assets:Bank"));
}

TEST_F(EngineTest, PadAfterAssertionOfTheSameDateIsNotConsumed) {
  Engine e = load(std::string(kOpens) +
                  "2024-02-01 balance Assets:Cash 100 USD\n"
                  "2024-02-01 pad Assets:Cash Equity:Opening-Balances\n");
  EXPECT_THAT(diags(e), ElementsAre("balance_failed@main.bean:5 balance failed for Assets:Cash: "
                                    "expected 100 USD, accumulated 0 USD",
                                    "unused_pad@main.bean:6 unused pad for Assets:Cash"));
}

TEST_F(EngineTest, AccountsOpensClosesAndUnknownNames) {
  Engine e = load(
      "2024-03-01 close Assets:Cash\n"
      "2024-01-01 open Assets:Cash USD\n  note: \"first\"\n"
      "2024-01-05 open Assets:Cash EUR USD\n  note: \"second\"\n"
      "2024-04-01 close Assets:Cash\n"
      "2024-04-01 close Assets:Ghost\n"
      "2024-01-06 * \"x\"\n  Assets:Cash 1 EUR\n  Expenses:Nowhere -1 EUR\n"
      "2024-01-07 balance Assets:Nope 0 USD\n"
      "2024-01-08 pad Assets:Pad1 Equity:Pad2\n"
      "2024-01-09 price EUR 1.1 USD\n");
  EXPECT_THAT(diags(e),
              ElementsAre("duplicate_close@main.bean:6 duplicate close directive for Assets:Cash",
                          "unsupported_directive@main.bean:13 unsupported directive",
                          "account_not_found@main.bean:7 unknown account 'Assets:Ghost'",
                          "account_not_found@main.bean:8 unknown account 'Expenses:Nowhere'",
                          "account_not_found@main.bean:11 unknown account 'Assets:Nope'",
                          "account_not_found@main.bean:12 unknown account 'Assets:Pad1'",
                          "account_not_found@main.bean:12 unknown account 'Equity:Pad2'",
                          "unused_pad@main.bean:12 unused pad for Assets:Pad1"));
  auto accounts = e.accounts();
  ASSERT_EQ(accounts.size(), 1u);
  // The second open replaces the first as a whole, with its currencies, metadata and date. The
  // first of several closes counts instead.
  EXPECT_THAT(accounts[0].currencies, ElementsAre("EUR", "USD"));
  EXPECT_EQ(accounts[0].metadata.at("note"), "second");
  EXPECT_EQ(accounts[0].open_date, day("2024-01-05"));
  EXPECT_EQ(accounts[0].close_date, day("2024-03-01"));  // the first close, though before the open
  // Dates are kept for accounts never opened too. Only a transaction counts as activity, while a
  // pad or an assertion is already a reference, so Assets:Nope has an earliest reference but no
  // activity.
  EXPECT_EQ(e.latest_activity("Expenses:Nowhere"), day("2024-01-06"));
  EXPECT_EQ(e.earliest_reference("Assets:Pad1"), day("2024-01-08"));
  EXPECT_FALSE(e.latest_activity("Assets:Nope"));
  EXPECT_EQ(e.earliest_reference("Assets:Nope"), day("2024-01-07"));
}

// Within one date the file path decides, not the order of the includes: accounts/a.bean comes
// before transfers.bean although it is included second. Postings of one transaction to the same
// account stay separate entries in written order, and each shows the line of the transaction, not
// its own.
TEST_F(EngineTest, EntriesAreOrderedByDateFileAndLine) {
  write("transfers.bean",
        "2024-01-05 * \"t2\"\n  Assets:Cash 2 USD\n  Assets:Bank\n"
        "2024-01-04 * \"t1\"\n  Assets:Cash 1 USD\n  Assets:Bank\n");
  write("accounts/a.bean",
        "2024-01-01 open Assets:Cash\n2024-01-01 open Assets:Bank\n"
        "2024-01-05 * \"a\"\n  Assets:Cash 3 USD\n  Assets:Cash -1 USD\n  Assets:Bank\n");
  Engine e = load("include \"transfers.bean\"\ninclude \"accounts/*.bean\"\n");
  auto entries = e.entries("Assets:Cash");
  ASSERT_TRUE(entries);
  std::vector<std::string> got;
  for (const auto& v : *entries)
    got.push_back(v.description + "@" + v.file.lexically_relative(dir_.path()).string() + ":" +
                  std::to_string(v.line) + " " + v.amount->value.to_string());
  EXPECT_THAT(got, ElementsAre("t1@transfers.bean:4 1", "a@accounts/a.bean:3 3",
                               "a@accounts/a.bean:3 -1", "t2@transfers.bean:1 2"));
  // The start date is inclusive, which leaves out only the entry of 2024-01-04. A start after the
  // last entry gives an empty list, while an unknown account is an error.
  EXPECT_EQ(e.entries("Assets:Cash", day("2024-01-05"))->size(), 3u);
  EXPECT_THAT(*e.entries("Assets:Cash", day("2024-02-01")), IsEmpty());
  EXPECT_EQ(e.entries("Assets:Nope").error().message(), "account not found: Assets:Nope");
}

// An open account without postings in the asked currency, or with none up to the date, has a
// balance of 0. Errors are kept for an unknown account and for a currency code that breaks the
// naming rule.
TEST_F(EngineTest, BalanceQueries) {
  Engine e =
      load(std::string(kOpens) + "2024-01-02 * \"x\"\n  Assets:Cash 10.50 USD\n  Assets:Bank\n");
  struct {
    const char* account;
    const char* date;
    const char* currency;
    std::string expected;
  } cases[] = {
      {"Assets:Cash", "2024-01-02", "USD", "10.50 USD"},
      {"Assets:Cash", "2024-01-01", "USD", "0 USD"},
      {"Assets:Bank", "2024-01-02", "USD", "-10.50 USD"},
      {"Assets:Bank", "2024-01-02", "EUR", "0 EUR"},  // declared currencies are not checked here
      {"Expenses:Food", "2024-01-02", "USD", "0 USD"},
      {"Assets:Nope", "2024-01-02", "USD", "account not found: Assets:Nope"},
      {"Assets:Cash", "2024-01-02", "usd", "invalid argument: 非法币种：usd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.account) + " " + c.currency);
    EXPECT_EQ(text(e.balance(c.account, day(c.date), c.currency)), c.expected);
  }
}

// The difference is the target less the balance on that date, so 9.50 against 10.00 gives -0.50. A
// difference of exactly 0.01 does not exceed rounding. The preview reports the balance as it was,
// without applying the target.
TEST_F(EngineTest, CalibrationPreviewAndCurrencyChecks) {
  Engine e =
      load(std::string(kOpens) + "2024-01-02 * \"x\"\n  Assets:Cash 10.00 USD\n  Assets:Bank\n");
  struct {
    const char* target;
    const char* difference;
    bool exceeds;
  } cases[] = {{"10.01", "0.01", false}, {"10.011", "0.011", true}, {"9.50", "-0.50", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto p = e.preview_calibration("Assets:Cash", day("2024-01-02"), {dec(c.target), "USD"});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->difference.to_string(), c.difference);
    EXPECT_EQ(p->exceeds_rounding, c.exceeds);
    EXPECT_EQ(p->balance.value.to_string(), "10.00");
  }
  EXPECT_TRUE(e.ensure_currency_allowed("Assets:Bank", "USD"));
  EXPECT_EQ(e.ensure_currency_allowed("Assets:Bank", "EUR").error().message(),
            "currency mismatch for account Assets:Bank");
  // An account that declares no currencies allows every valid one.
  EXPECT_TRUE(e.ensure_currency_allowed("Assets:Cash", "EUR"));
  EXPECT_EQ(
      e.preview_calibration("Assets:Bank", day("2024-01-02"), {dec("1"), "EUR"}).error().kind(),
      EngineError::Kind::CurrencyMismatch);
  // Unlike balance and entries, this query answers an unknown account with an empty list.
  EXPECT_THAT(e.used_currencies("Assets:Nope"), IsEmpty());
}

TEST_F(EngineTest, OverflowIsADiagnosticNotACrash) {
  std::string big = "79228162514264337593543950335";  // the largest magnitude
  Engine e = load(std::string(kOpens) + "2024-01-02 * \"x\"\n  Assets:Cash " + big +
                  " USD\n  Assets:Cash " + big +
                  " USD\n  Assets:Bank\n"
                  "2024-01-03 * \"y\"\n  Assets:Bank " +
                  big + " USD\n  Expenses:Food -" + big +
                  " USD\n"
                  "2024-01-04 * \"z\"\n  Assets:Bank " +
                  big + " USD\n  Expenses:Food -" + big +
                  " USD\n"
                  "2024-02-01 balance Assets:Bank 0 USD\n");
  EXPECT_THAT(
      diags(e),
      ElementsAre("invalid_argument@main.bean:5 amount overflow in transaction",
                  "invalid_argument@main.bean:15 amount overflow in balance of Assets:Bank USD"));
  // Of the two overflows the first in the journal is kept as the place where the projection breaks
  // off.
  EXPECT_EQ(e.model().unsupported_at->line, 5u);
}

// A balance near the largest amount overflows exactly where adding its postings in date order
// does, whatever the order of the file: +1 then -1 on top of the largest amount overflows, -1
// then +1 does not.
TEST_F(EngineTest, ABalanceNearTheLimitOverflowsAsItsPostingsComeInDateOrder) {
  const std::string big = "79228162514264337593543950335";
  struct Case {
    const char* later;    // written first: the posting of 2024-01-05
    const char* earlier;  // the posting of 2024-01-04
    bool overflows;
  } cases[] = {{"-1", "1", true}, {"1", "-1", false}};
  for (const Case& c : cases) {
    auto tx = [](const char* date, const std::string& amount) {
      return std::string(date) + " * \"t\"\n  Assets:Bank " + amount + " USD\n  Expenses:Food\n";
    };
    Engine e =
        load(std::string(kOpens) + tx("2024-01-02", big) + "2024-01-03 balance Assets:Bank " + big +
             " USD\n" + tx("2024-01-05", c.later) + tx("2024-01-04", c.earlier) +
             "2024-01-06 balance Assets:Bank " + big + " USD\n");
    if (c.overflows) {
      EXPECT_THAT(diags(e), ElementsAre("invalid_argument@main.bean:15 amount overflow in "
                                        "balance of Assets:Bank USD"))
          << c.earlier;
    } else {
      EXPECT_THAT(diags(e), IsEmpty()) << c.earlier;
    }
  }
}

// The same when the postings are many, so that the sums are gathered in parts on several threads:
// the largest amount early in the file, +1 and -1 (later dates) at its end.
TEST_F(EngineTest, ABalanceNearTheLimitOverflowsAlsoWhenItsPostingsAreSummedInParts) {
  std::string text = std::string(kOpens) +
                     "2024-01-02 * \"t\"\n  Assets:Bank 79228162514264337593543950335 USD\n"
                     "  Expenses:Food\n";
  for (int i = 0; i < 60000; ++i)
    text += "2024-01-02 * \"f\"\n  Assets:Cash 1 USD\n  Expenses:Food\n";
  text += "2024-01-04 * \"t\"\n  Assets:Bank 1 USD\n  Expenses:Food\n";
  text += "2024-01-05 * \"t\"\n  Assets:Bank -1 USD\n  Expenses:Food\n";
  text += "2024-01-06 balance Assets:Bank 79228162514264337593543950335 USD\n";
  Engine e = load(text);
  EXPECT_THAT(diags(e), ElementsAre("invalid_argument@main.bean:180014 amount overflow in balance "
                                    "of Assets:Bank USD"));
}

// Many transactions are checked in runs, some while the text is read and the rest on several
// threads at the end: their findings still stand in journal order among the others, their
// postings count in the right accounts, and what they say of each account is all kept.
TEST_F(EngineTest, TheFindingsOfManyTransactionsStandInJournalOrder) {
  std::string text = std::string(kOpens) + "2024-01-01 open Assets:Late\n";
  // Five opening lines precede the loop, so line is always the number of the next line to be
  // written. It must be moved on only after a finding was recorded with at, which reads it by
  // reference.
  std::uint32_t line = 6;
  std::vector<std::string> expected;
  std::uint32_t first_priced = 0;
  auto at = [&](const std::string& what) { return "@main.bean:" + std::to_string(line) + what; };
  for (int i = 0; i < 70000; ++i) {
    // Some right before a transaction with a finding, some right after one.
    if (i % 4999 == 5 || i % 3001 == 6) {
      text += "2024-01-02 price EUR 1.1 USD\n";
      expected.push_back("unsupported_directive" + at(" unsupported directive"));
      ++line;
    }
    if (i % 3001 == 5) {
      text += "2024-01-03 * \"off\"\n  Assets:Cash 1 USD\n  Expenses:Food -2 USD\n";
      expected.push_back("transaction_not_balanced" + at(" transaction does not balance to zero"));
    } else if (i % 7919 == 11) {
      text += "2024-01-03 * \"fx\"\n  Assets:Cash 1 EUR @ 1 USD\n  Expenses:Food\n";
      if (first_priced == 0) first_priced = line;
      expected.push_back("unsupported_directive" +
                         at(" cost and price are outside the supported subset"));
    } else if (i == 65000) {
      text += "2025-03-04 * \"late\"\n  Assets:Late 3 EUR\n  Expenses:Food\n";
    } else {
      text += "2024-01-02 * \"f\"\n  Assets:Cash 1 USD\n  Expenses:Food\n";
    }
    line += 3;
  }
  text += "2024-01-02 * \"u\"\n  Assets:Unknown 1 USD\n  Expenses:Food\n";
  expected.push_back("account_not_found" + at(" unknown account 'Assets:Unknown'"));
  line += 3;
  // Every posting to Assets:Cash but the priced ones is 1 USD.
  int cash = 0;
  // This repeats the choice made in the loop: where both remainders match, the unbalanced branch
  // comes first and does post 1 USD, so such a transaction is counted. A miscount, here or in the
  // engine, would show as an extra balance_failed among the findings.
  for (int i = 0; i < 70000; ++i) cash += !(i % 7919 == 11 && i % 3001 != 5) && i != 65000;
  text += "2024-02-01 balance Assets:Cash " + std::to_string(cash) + " USD\n";
  // Loaded, and analysed from the directives read (all checked at the end, on several threads).
  Engine loaded = load(text);
  auto read = syntax::load(*store());
  ASSERT_TRUE(read);
  // Copied before from_directives takes the originals by move, because the rounds below feed the
  // same directives again.
  const std::vector<syntax::RawDirective> directives = read->directives;
  Engine analysed = Engine::from_directives(read->root, read->files, read->texts,
                                            std::move(read->directives), read->diagnostics);
  for (const Engine* e : {&loaded, &analysed}) {
    EXPECT_EQ(diags(*e), expected);
    ASSERT_TRUE(e->model().unsupported_at);
    EXPECT_EQ(e->model().unsupported_at->line, first_priced);
    // Opening an account is no reference to it: Assets:Late is opened in 2024, but its earliest
    // reference is its only posting, in 2025.
    EXPECT_EQ(e->earliest_reference("Assets:Late"), day("2025-03-04"));
    EXPECT_THAT(e->used_currencies("Assets:Late"), ElementsAre("EUR"));
    EXPECT_EQ(e->earliest_reference("Expenses:Food"), day("2024-01-02"));
  }
  // Fed one directive at a time, with some checked whenever the reader would wait: after each
  // directive (every transaction checked as it comes), now and then, or never.
  for (std::size_t every : {1, 997, 0}) {
    SCOPED_TRACE(every);
    semantics::IncrementalAnalysis analysis;
    for (const auto& f : read->files) analysis.add_file(f);
    std::size_t fed = 0;
    // Each directive is a fresh copy, so whatever add does to it, the list stays whole for the
    // next round.
    for (syntax::RawDirective d : directives) {
      analysis.add(d);
      // With 1 the waiting work is drained after each directive, with 997 after each 997th, and
      // with 0 spare is never called and everything is left to finish.
      if (every > 0 && ++fed % every == 0)
        while (analysis.spare()) {
        }
    }
    semantics::Analysis a = analysis.finish(read->texts);
    EXPECT_EQ(describe(a.diagnostics), expected);
    ASSERT_TRUE(a.model.unsupported_at);
    EXPECT_EQ(a.model.unsupported_at->line, first_priced);
    EXPECT_EQ(a.model.earliest_reference.at("Assets:Late"), day("2025-03-04"));
    // The latest date comes from the one transaction at i = 65000, whose missing amount falls on
    // Expenses:Food. It would be lost if the results of separately checked runs were not merged by
    // the later date.
    EXPECT_EQ(a.model.latest_activity.at("Expenses:Food"), day("2025-03-04"));
  }
}

// A journal using the full syntax must parse without error; the two codes allowed below cover what
// the engine reads but does not support. The message of each other finding is printed, so a new
// kind shows up by name.
TEST_F(EngineTest, FullSyntaxJournalReportsOnlyWhatLiesOutsideTheSubset) {
  write("accounts.bean", "2020-01-01 open Assets:Savings USD\n");
  Engine e = load(testing_samples::kFullSyntaxJournal);
  for (const auto& d : e.diagnostics()) {
    EXPECT_NE(d.code, model::ErrorCode::ParseError) << d.message;
    // Trades with a cost or price do not balance in their written amounts.
    EXPECT_TRUE(d.code == model::ErrorCode::UnsupportedDirective ||
                d.code == model::ErrorCode::TransactionNotBalanced)
        << d.message;
  }
  EXPECT_TRUE(e.model().unsupported_at);  // the stock trades carry costs and prices
  EXPECT_EQ(e.accounts().size(), 9u);
}

}  // namespace
}  // namespace ledger_core::engine
