/*
 * Runs write commands through the bus on a small ledger on disk and checks the response, the text
 * of main.bean and what later queries report. Each test writes the ledger and loads it before its
 * first command, and the refused writes to main.bean must leave it byte for byte as it was.
 */
#include <gtest/gtest.h>

#include <string>

#include "bus_fixture.h"

namespace ledger_commands::bus {
namespace {

using nlohmann::json;
using testing::BusTest;
using testing::outcome;

// No pad matches, so the error message is where the computed assertion day shows. The days sit at
// month ends to test the step: 2024-02-28 leads to 02-29 in a leap year, 2023-02-28 to 03-01.
TEST_F(BusTest, RemovePadLooksBeforeTheAssertionOnTheFollowingDay) {
  write_small_ledger();
  ASSERT_EQ(outcome(load()), "ok");
  const struct {
    const char* day;
    const char* assertion;
  } cases[] = {
      {"2024-02-28", "2024-02-29"},
      {"2023-02-28", "2023-03-01"},
      {"2024-12-31", "2025-01-01"},
      {"2024-04-30", "2024-05-01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.day);
    EXPECT_EQ(outcome(run("core.remove_pad",
                          {{"account", "Assets:Cash"}, {"day", c.day}, {"currency", "CNY"}})),
              std::string("pad_not_found: pad not found for Assets:Cash before ") + c.assertion);
  }
}

TEST_F(BusTest, AddEntryWritesTheParsedAmount) {
  write_small_ledger();
  ASSERT_EQ(outcome(load()), "ok");
  // Kept to prove that the refused amount below writes nothing.
  const std::string before = read("main.bean");
  // Only the amount varies, so a differing outcome can come from nothing else.
  auto entry = [](const char* value) {
    return json{{"account", "Expenses:Food"},
                {"description", "Tea"},
                {"amount", {{"value", value}, {"currency", "CNY"}}},
                {"date", "2024-01-03"},
                {"counterAccount", nullptr},
                {"tags", json::array()}};
  };
  EXPECT_EQ(outcome(run("core.add_entry", entry(" 1.5x "))),
            "invalid_argument: 无法解析金额： 1.5x ");
  EXPECT_EQ(read("main.bean"), before);

  auto written = run("core.add_entry", entry(" 1.5e1 "));
  ASSERT_TRUE(written.ok) << outcome(written);
  EXPECT_EQ(
      *written.data,
      (json{{"autoPadded", json::array()}, {"diagnostics", json::array()}, {"padRemoved", false}}));
  // Asked as of the entry's own date, which must count: 12.50 from the small ledger plus 15 gives
  // 27.50.
  auto balance = run("core.balance",
                     {{"account", "Expenses:Food"}, {"asOf", "2024-01-03"}, {"currency", "CNY"}});
  EXPECT_EQ(*balance.data, (json{{"value", "27.50"}, {"currency", "CNY"}}));
  // The file holds the parsed decimal, 15, and not the request's " 1.5e1 ". The newline in the
  // search text makes sure nothing follows the currency.
  EXPECT_NE(read("main.bean").find("Expenses:Food 15 CNY\n"), std::string::npos)
      << read("main.bean");
}

TEST_F(BusTest, InitLedgerLeavesTheLoadedLedgerInService) {
  write_small_ledger();
  ASSERT_EQ(outcome(load()), "ok");
  auto other = root_ / "other";
  auto created = run("core.init_ledger", {{"root", other.string()}, {"day", "2024-06-01"}});
  ASSERT_TRUE(created.ok) << outcome(created);
  EXPECT_TRUE(std::filesystem::exists(other / "main.bean"));
  // Account count and root must still be those of the first ledger, although the new one was
  // created inside its directory.
  auto doctor = run("core.doctor");
  EXPECT_EQ((*doctor.data)["accountCount"], 3);
  EXPECT_EQ((*doctor.data)["root"], std::filesystem::canonical(root_).string());

  // A second request for the same root is refused, and the error names the existing main.bean by
  // its canonical path.
  EXPECT_EQ(outcome(run("core.init_ledger", {{"root", other.string()}, {"day", "2024-06-01"}})),
            "ledger_exists: ledger already exists: " +
                (std::filesystem::canonical(other) / "main.bean").string());
}

// A null openDate means no change, while the metadata given is stored.
TEST_F(BusTest, UpdateAccountWithoutAnOpenDateKeepsIt) {
  write_small_ledger();
  ASSERT_EQ(outcome(load()), "ok");
  auto updated =
      run("core.update_account",
          {{"account", "Assets:Cash"}, {"metadata", {{"note", "wallet"}}}, {"openDate", nullptr}});
  ASSERT_TRUE(updated.ok) << outcome(updated);
  auto accounts = run("core.accounts");
  ASSERT_TRUE(accounts.ok);
  // Relies on Assets:Cash being listed first.
  EXPECT_EQ((*accounts.data)[0]["account"], "Assets:Cash");
  EXPECT_EQ((*accounts.data)[0]["openDate"], "2024-01-01");
  EXPECT_EQ((*accounts.data)[0]["metadata"], (json{{"note", "wallet"}}));
}

TEST_F(BusTest, WritesDoNotReloadFirstAndRefuseToOverwriteAnOutsideEdit) {
  write_small_ledger();
  ASSERT_EQ(outcome(load()), "ok");
  const std::string edited = read("main.bean") + "; edited elsewhere\n";
  // Changes the file behind the bus's back. Had the command reloaded first, it would have taken in
  // this edit and had no conflict to report.
  write("main.bean", edited);
  EXPECT_EQ(
      outcome(run("core.close_account", {{"account", "Expenses:Food"}, {"day", "2024-02-01"}})),
      "ledger_changed_externally: ledger changed externally: " +
          (std::filesystem::canonical(root_) / "main.bean").string());
  // The outside edit survives intact, with nothing from the refused command added.
  EXPECT_EQ(read("main.bean"), edited);
}

}  // namespace
}  // namespace ledger_commands::bus
