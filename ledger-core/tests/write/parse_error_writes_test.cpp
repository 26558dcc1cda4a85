// The reader stops a journal file at its first syntax error. A structured write into such a file
// would be acknowledged and never read, so it is refused with that error and the file is left as
// it was; files read to their end are written as always, and raw file writes still mend it.

#include <functional>

#include "ops_fixture.h"

namespace ledger_core::write::testing {
namespace {

// Line 11 cannot be read ("trip" after a tag): the pad on line 9 serves an assertion the reader
// never sees, and the one on line 7 holds only while nothing moves the balance before it.
constexpr const char* kBrokenBank =
    "2024-01-01 open Assets:Bank CNY\n"
    "2024-01-01 open Assets:Old\n"
    "2024-01-02 close Assets:Old\n"
    "\n"
    "2024-01-09 pad Assets:Bank Equity:Adjustments\n"
    "2024-01-10 balance Assets:Bank 1000.00 CNY\n"
    "2024-01-20 balance Assets:Bank 1000.00 CNY\n"
    "\n"
    "2024-01-25 pad Assets:Bank Equity:Adjustments\n"
    "\n"
    "2024-01-04 * \"Dinner\" #food trip\n"
    "  Assets:Bank  -12.50 CNY\n"
    "  Equity:Adjustments  12.50 CNY\n"
    "\n"
    "2024-01-31 balance Assets:Bank 987.50 CNY\n";

class ParseErrorWrites : public LedgerFixture {
 protected:
  void SetUp() override {
    LedgerFixture::SetUp();
    put("accounts/bank.bean", kBrokenBank);
    put("accounts/cash.bean", "2024-01-01 open Assets:Cash CNY\n");
    put("accounts/food.bean", "2024-01-01 open Expenses:Food CNY\n");
  }

  // "parse error at {file}:{line}: {the reader's message}" of the one syntax error loaded.
  std::string parse_error_at(const std::string& rel, int line) const {
    std::string message;
    for (const auto& d : writer->engine().diagnostics()) {
      if (d.code == engine::model::ErrorCode::ParseError) message = d.message;
    }
    EXPECT_FALSE(message.empty());
    return "parse error at " + full(rel).string() + ":" + std::to_string(line) + ": " + message;
  }

  static EntryInput entry(const char* account, std::optional<std::string> counter,
                          const char* amount, Date date) {
    EntryInput input;
    input.account = account;
    input.counter_account = std::move(counter);
    input.description = "Taxi";
    input.amount = dec(amount);
    input.currency = "CNY";
    input.date = date;
    return input;
  }
};

TEST_F(ParseErrorWrites, EveryStructuredWriteIntoTheBrokenFileIsRefusedAndWritesNothing) {
  Writer& w = open();
  const auto before = snapshot();
  const std::string expected = parse_error_at("accounts/bank.bean", 11);
  using Write = std::function<Result<WriteResult, EngineError>()>;
  struct Case {
    const char* what;
    Write write;
  } cases[] = {
      {"an entry of the account",
       [&] {
         return w.add_entry(entry("Assets:Bank", std::nullopt, "-3.00", {2024, 2, 1}));
       }},
      {"closing the account",
       [&] {
         return w.close_account("Assets:Bank", {2024, 2, 1});
       }},
      {"reopening an account closed in it", [&] { return w.reopen_account("Assets:Old"); }},
      {"metadata of the account",
       [&] {
         return w.update_account("Assets:Bank", {}, {}, {{"note", "x"}});
       }},
      {"its open date",
       [&] {
         return w.update_account("Assets:Bank", Date{2023, 12, 1}, {}, {});
       }},
      {"a calibration with a pad",
       [&] {
         return w.calibrate({"Assets:Bank", {2024, 2, 1}, dec("900.00"), "CNY", {}, false});
       }},
      {"a calibration with a split",
       [&] {
         return w.calibrate(
             {"Assets:Bank", {2024, 2, 1}, dec("900.00"), "CNY", {{"Lunch", {}, {}}}, false});
       }},
      {"removing the pad above its assertion",
       [&] {
         return w.remove_pad("Assets:Bank", {2024, 1, 10}, "CNY");
       }},
      {"a balance assertion",
       [&] {
         return w.add_assertion("Assets:Bank", {2024, 2, 1}, dec("987.50"), "CNY");
       }},
      {"renaming an account", [&] { return w.rename_account("Assets:Cash", "Assets:Wallet"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.write();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code().to_string(), "parse_error");
    EXPECT_EQ(r.error().message(), expected);
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(ParseErrorWrites, ASyntaxErrorInMainRefusesWritesIntoMainAndIntoFilesIncludedBelowIt) {
  // The error stops main.bean before its last include: transfers.bean is never read.
  put("main.bean",
      "include \"accounts/*.bean\"\n"
      "2024-01-01 open Assets:Wallet CNY\n"
      "2024-01-04 * \"Dinner\" #food trip\n"
      "  Assets:Wallet  -12.50 CNY\n"
      "  Equity:Adjustments  12.50 CNY\n"
      "include \"transfers.bean\"\n");
  put("accounts/bank.bean", "2024-01-01 open Assets:Bank CNY\n");
  Writer& w = open();
  const auto before = snapshot();
  const std::string expected = parse_error_at("main.bean", 3);
  struct Case {
    const char* what;
    EntryInput input;
  } cases[] = {
      {"into main.bean", entry("Assets:Wallet", std::nullopt, "-3.00", {2024, 2, 1})},
      {"into transfers.bean, which the error keeps unread",
       entry("Assets:Bank", "Assets:Cash", "-3.00", {2024, 2, 1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of(w.add_entry(c.input)), expected);
    EXPECT_EQ(snapshot(), before);
  }

  // The error also keeps "accounts/*.bean" from being read when it stands above that include:
  // the new account file could never be read, so it is taken away again and the error named.
  put("main.bean", "2024-01-04 * \"Dinner\" #food trip\ninclude \"accounts/*.bean\"\n");
  ASSERT_TRUE(w.reload());
  const auto now = snapshot();
  EXPECT_EQ(error_of(w.create_account("Assets:New", {}, {2024, 1, 1}, {})),
            parse_error_at("main.bean", 1));
  EXPECT_EQ(snapshot(), now);
}

TEST_F(ParseErrorWrites, WritesIntoCleanFilesGoOnAndTheirFinishingPassLeavesTheBrokenFileAlone) {
  Writer& w = open();
  struct Case {
    const char* what;
    EntryInput input;
    std::string transfers;  // what transfers.bean ends with
  } cases[] = {
      // The pass would pad the assertion on line 7 and drop the pad on line 9 in the broken file.
      {"a transfer that fails an assertion of the broken file",
       entry("Assets:Bank", "Assets:Cash", "-50.00", {2024, 1, 15}),
       "2024-01-15 * \"Taxi\"\n  Assets:Bank -50.00 CNY\n  Assets:Cash 50.00 CNY\n"},
      // It would move the bank's open line back in the broken file.
      {"a transfer before the open date of the broken file's account",
       entry("Assets:Bank", "Assets:Cash", "-5.00", {2023, 12, 1}),
       "\n2023-12-01 * \"Taxi\"\n  Assets:Bank -5.00 CNY\n  Assets:Cash 5.00 CNY\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = w.add_entry(c.input);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(get("accounts/bank.bean"), kBrokenBank);
    const std::string transfers = get("transfers.bean");
    EXPECT_TRUE(transfers.ends_with(c.transfers)) << transfers;
    EXPECT_TRUE(r->auto_padded.empty());
  }
  // The clean file of the counter account is still repaired.
  EXPECT_EQ(get("accounts/cash.bean"), "2023-12-01 open Assets:Cash CNY\n");

  ASSERT_TRUE(w.add_entry(entry("Expenses:Food", std::nullopt, "8.00", {2024, 2, 1})));
  ASSERT_TRUE(w.create_account("Assets:Card", {"CNY"}, {2024, 1, 1}, {}));
  ASSERT_TRUE(w.calibrate({"Assets:Cash", {2024, 2, 1}, dec("60.00"), "CNY", {}, false}));
  EXPECT_EQ(get("accounts/bank.bean"), kBrokenBank);
}

TEST_F(ParseErrorWrites, ARawWriteLandsAsWrittenAndMendsTheFile) {
  Writer& w = open();
  // Still broken after the raw write: its finishing pass pads and cleans nothing in it either.
  const std::string still_broken = std::string(kBrokenBank) + "\n; looked at\n";
  auto raw = w.write_file("accounts/bank.bean", still_broken, std::nullopt);
  ASSERT_TRUE(raw.has_value()) << raw.error().message();
  EXPECT_EQ(get("accounts/bank.bean"), still_broken);

  std::string mended = kBrokenBank;
  mended.replace(mended.find(" trip"), 5, "");
  ASSERT_TRUE(w.write_file("accounts/bank.bean", mended, std::nullopt).has_value());
  EXPECT_EQ(get("accounts/bank.bean"), mended);
  auto r = w.add_entry(entry("Assets:Bank", std::nullopt, "-3.00", {2024, 2, 1}));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(
      get("accounts/bank.bean"),
      mended + "\n2024-02-01 * \"Taxi\"\n  Assets:Bank -3.00 CNY\n  Equity:Adjustments 3.00 CNY\n");
  auto balance = w.engine().balance("Assets:Bank", {2024, 2, 1}, "CNY");
  ASSERT_TRUE(balance.has_value());
  EXPECT_EQ(balance->value.to_string(), "984.50");
}

TEST_F(ParseErrorWrites, AFileMendedOutsideSinceTheLoadIsReportedAsChangedNotAsBroken) {
  Writer& w = open();
  std::string mended = kBrokenBank;
  mended.replace(mended.find(" trip"), 5, "");
  put("accounts/bank.bean", mended);
  EXPECT_EQ(error_of(w.add_entry(entry("Assets:Bank", std::nullopt, "-3.00", {2024, 2, 1}))),
            "ledger changed externally: " + full("accounts/bank.bean").string());
  EXPECT_EQ(get("accounts/bank.bean"), mended);

  ASSERT_TRUE(w.reload_if_changed());
  ASSERT_TRUE(w.add_entry(entry("Assets:Bank", std::nullopt, "-3.00", {2024, 2, 1})));
}

}  // namespace
}  // namespace ledger_core::write::testing
