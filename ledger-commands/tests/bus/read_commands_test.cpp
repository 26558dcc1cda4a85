/*
 * Checks what the reading commands answer, field by field, and when they go back to disk. Ledgers
 * are written as text, loaded once, and then queried for balances, entries and calibration
 * previews. The last two tests edit main.bean behind the bus: a read notices the change and
 * reloads first, a file that cannot be read makes reads fail until it is repaired, and a request
 * that does not parse is refused before the disk is looked at.
 */
#include <gtest/gtest.h>

#include <string>

#include "bus_fixture.h"

namespace ledger_commands::bus {
namespace {

using nlohmann::json;
using testing::BusTest;
using testing::outcome;

TEST_F(BusTest, LoadAnswersFilesAccountsAndDiagnostics) {
  write("main.bean",
        "include \"accounts/*.bean\"\n"
        "2024-01-01 open Assets:Cash CNY\n"
        "  owner: \"me\"\n"
        "2024-01-31 balance Assets:Cash 0 CNY\n");
  write("accounts/food.bean",
        "2024-01-01 open Expenses:Food CNY\n"
        "2024-01-02 * \"Lunch\"\n"
        "  Expenses:Food  12.50 CNY\n"
        "  Assets:Cash\n"
        "2024-01-03 nonsense here\n");
  auto response = load();
  ASSERT_TRUE(response.ok) << outcome(response);
  const json& data = *response.data;
  EXPECT_EQ(data["root"], std::filesystem::canonical(root_).string());
  // main.bean comes first even though its include stands on its first line; the included path is
  // relative to the root.
  EXPECT_EQ(data["files"], (json{"main.bean", "accounts/food.bean"}));
  ASSERT_EQ(data["accounts"].size(), 2u);
  // The indented `owner` line becomes metadata, and the `balance` line supplies both assertion
  // fields, the second one keyed by currency. An account that was never closed has a null
  // closeDate.
  EXPECT_EQ(data["accounts"][0], (json{{"account", "Assets:Cash"},
                                       {"currencies", {"CNY"}},
                                       {"metadata", {{"owner", "me"}}},
                                       {"lastAssertion", "2024-01-31"},
                                       {"lastAssertionDates", {{"CNY", "2024-01-31"}}},
                                       {"usedCurrencies", {"CNY"}},
                                       {"openDate", "2024-01-01"},
                                       {"closeDate", nullptr}}));
  // Expenses:Food has no `balance` line, so the date is null but the map by currency is an empty
  // object, not null.
  EXPECT_EQ(data["accounts"][1]["lastAssertion"], nullptr);
  EXPECT_EQ(data["accounts"][1]["lastAssertionDates"], json::object());
  // The findings come twice: in the data and in the envelope.
  ASSERT_FALSE(response.diagnostics.empty());
  EXPECT_EQ(data["diagnostics"], ledger_core::json::to_value(response.diagnostics));
  bool parse_error_seen = false;
  // The list may hold other findings as well, so the parse error is searched for instead of being
  // expected at a fixed place. It must name the included file, not main.bean.
  for (const auto& d : response.diagnostics) {
    if (d.code == "parse_error") {
      parse_error_seen = true;
      EXPECT_EQ(d.file, "accounts/food.bean");
    }
  }
  EXPECT_TRUE(parse_error_seen);
}

TEST_F(BusTest, BalanceEntriesAndPreview) {
  write_small_ledger();
  write("main.bean", read("main.bean") +
                         "\n2024-02-01 * \"Dinner\"\n"
                         "  Expenses:Food  30 CNY\n"
                         "  Assets:Cash   -30 CNY\n");
  ASSERT_EQ(outcome(load()), "ok");

  // The `asOf` day is included: on 2024-02-01 the dinner of that day counts, and -12.50 - 30 gives
  // -42.50. The preview's delta is real minus ledger: -12.00 against -12.50 gives 0.50, a
  // "difference", while -12.49 gives 0.01, which is "rounding". Amounts are trimmed and may use an
  // exponent, so "-1249e-2" is answered as "-12.49".
  const struct {
    const char* id;
    json input;
    json expected;  // the data, or {"error": "code: message"}
  } cases[] = {
      {"core.balance",
       {{"account", "Assets:Cash"}, {"asOf", "2024-01-31"}, {"currency", "CNY"}},
       {{"value", "-12.50"}, {"currency", "CNY"}}},
      {"core.balance",
       {{"account", "Assets:Cash"}, {"asOf", "2024-02-01"}, {"currency", "CNY"}},
       {{"value", "-42.50"}, {"currency", "CNY"}}},
      {"core.balance",
       {{"account", "Assets:Nope"}, {"asOf", "2024-02-01"}, {"currency", "CNY"}},
       {{"error", "account_not_found: account not found: Assets:Nope"}}},
      {"core.entries",
       {{"account", "Expenses:Food"}, {"since", "2024-01-03"}},
       json::array({{{"date", "2024-02-01"},
                     {"description", "Dinner"},
                     {"amount", "30"},
                     {"currency", "CNY"},
                     {"file", "main.bean"},
                     {"line", 9}}})},
      {"core.entries",
       {{"account", "Nope:Nope"}},
       {{"error", "account_not_found: account not found: Nope:Nope"}}},
      {"core.preview_calibration",
       {{"account", "Assets:Cash"},
        {"day", "2024-01-31"},
        {"real", {{"value", " -12.00 "}, {"currency", "CNY"}}}},
       {{"ledger", {{"value", "-12.50"}, {"currency", "CNY"}}},
        {"real", {{"value", "-12.00"}, {"currency", "CNY"}}},
        {"delta", "0.50"},
        {"tier", "difference"}}},
      {"core.preview_calibration",
       {{"account", "Assets:Cash"},
        {"day", "2024-01-31"},
        {"real", {{"value", "-1249e-2"}, {"currency", "CNY"}}}},
       {{"ledger", {{"value", "-12.50"}, {"currency", "CNY"}}},
        {"real", {{"value", "-12.49"}, {"currency", "CNY"}}},
        {"delta", "0.01"},
        {"tier", "rounding"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.input.dump());
    auto response = run(c.id, c.input);
    if (c.expected.is_object() && c.expected.contains("error")) {
      // A failed row compares code and message together, so the wording is pinned too.
      EXPECT_EQ(outcome(response), c.expected["error"]);
    } else {
      ASSERT_TRUE(response.ok) << outcome(response);
      EXPECT_EQ(*response.data, c.expected);
      EXPECT_TRUE(response.diagnostics.empty());
    }
  }

  // An empty "since" is no lower bound, as null is.
  auto all = run("core.entries", {{"account", "Assets:Cash"}, {"since", ""}});
  auto unbounded = run("core.entries", {{"account", "Assets:Cash"}, {"since", nullptr}});
  ASSERT_TRUE(all.ok);
  // Lunch and dinner both touch Assets:Cash.
  EXPECT_EQ(all.data->size(), 2u);
  EXPECT_EQ(all, unbounded);
}

TEST_F(BusTest, ReadsPickUpOutsideEditsAndBrokenLedgersRecover) {
  write_small_ledger();
  ASSERT_EQ(outcome(load()), "ok");
  const json balance = {{"account", "Assets:Cash"}, {"asOf", "2024-12-31"}, {"currency", "CNY"}};

  write("main.bean", read("main.bean") +
                         "2024-03-01 * \"Coffee\"\n"
                         "  Expenses:Food  3 CNY\n"
                         "  Assets:Cash   -3 CNY\n");
  // No load is asked for: the read itself picks up the coffee, and -12.50 - 3 gives -15.50.
  EXPECT_EQ(run("core.balance", balance).data, (json{{"value", "-15.50"}, {"currency", "CNY"}}));

  // The text must be saved before the file is overwritten, since it is what repairs the ledger at
  // the end.
  const std::string good = read("main.bean");
  write("main.bean", "\xff\xfe");
  for (const char* id : {"core.accounts", "core.diagnostics"}) {
    SCOPED_TRACE(id);
    // The accounts read earlier are not served in place of the broken file, so a client cannot
    // mistake old data for current.
    EXPECT_EQ(outcome(run(id)), "read_unavailable: 账本读取不可用，请先修复文件或重新加载");
  }
  EXPECT_EQ(outcome(run("core.balance", balance)),
            "read_unavailable: 账本读取不可用，请先修复文件或重新加载");
  // A malformed request is still reported as such.
  EXPECT_EQ(outcome(run("core.balance", {{"account", "A"}, {"asOf", "x"}, {"currency", "CNY"}})),
            "invalid_argument: 无法解析日期：x");
  // The doctor reports the ledger it still holds.
  auto doctor = run("core.doctor");
  ASSERT_TRUE(doctor.ok);
  EXPECT_EQ((*doctor.data)["ledgerLoaded"], true);
  // The count is that of the last good load. Unlike the reads above, the doctor answers while the
  // file is unreadable.
  EXPECT_EQ((*doctor.data)["accountCount"], 3);

  write("main.bean", good);
  // Putting the text back is enough; the next read recovers without core.load.
  EXPECT_EQ(run("core.balance", balance).data, (json{{"value", "-15.50"}, {"currency", "CNY"}}));
}

// Both kinds of bad request are covered: a date that does not parse and a missing field. If either
// had caused a reload, the broken file would have been noticed and the writer lost.
TEST_F(BusTest, ARequestThatDoesNotParseReloadsNothing) {
  write_small_ledger();
  ASSERT_EQ(outcome(load()), "ok");
  write("main.bean", "\xff");
  EXPECT_EQ(outcome(run("core.entries", {{"account", "Assets:Cash"}, {"since", "yesterday"}})),
            "invalid_argument: 无法解析日期：yesterday");
  EXPECT_EQ(outcome(run("core.balance", {{"account", "Assets:Cash"}, {"currency", "CNY"}})),
            "invalid_argument: 参数不合法：missing field `asOf`");
  // The broken file has not been read yet: the writer is still readable.
  EXPECT_TRUE(bus_.writer());
  EXPECT_EQ(outcome(run("core.accounts")),
            "read_unavailable: 账本读取不可用，请先修复文件或重新加载");
  // The failed reload made for core.accounts withdraws the writer along with the reads.
  EXPECT_FALSE(bus_.writer());
}

}  // namespace
}  // namespace ledger_commands::bus
