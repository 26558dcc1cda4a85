// Requests whose lines the journal reader could not read back are refused before anything is
// written: every journal file stays byte for byte as it was.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "bus_fixture.h"

namespace ledger_commands::bus {
namespace {

using nlohmann::json;
using testing::BusTest;
using testing::outcome;

class WriteRefusals : public BusTest {
 protected:
  // A ledger laid out as a new one is, with a bank account that takes any currency, a cash
  // account in USD and a salary on 2024-03-10 that must survive every refused request.
  void write_ledger() {
    write("main.bean", "include \"accounts/*.bean\"\ninclude \"transfers.bean\"\n");
    write("transfers.bean", "");
    write("accounts/adjustments.bean", "2024-01-01 open Equity:Adjustments\n");
    write("accounts/opening-balances.bean", "2024-01-01 open Equity:Opening-Balances\n");
    write("accounts/cash.bean", "2024-01-01 open Assets:Cash USD\n");
    write("accounts/bank.bean",
          "2024-01-01 open Assets:Bank\n"
          "\n"
          "2024-03-10 * \"Salary\"\n"
          "  Assets:Bank 100 USD\n"
          "  Equity:Adjustments -100 USD\n");
    write("accounts/locked.bean", "2024-01-01 open Assets:Locked\n");
    ::chmod((root_ / "accounts/locked.bean").c_str(), 0444);
  }

  // Every file of the ledger with its bytes.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
      const auto rel = std::filesystem::relative(e.path(), root_).string();
      if (rel.rfind(".ledger", 0) == 0) continue;  // the metadata folder is not journal text
      out[rel] = e.is_regular_file() ? read(rel) : "<folder>";
    }
    return out;
  }
};

json entry(const std::string& date, const std::string& currency) {
  return {{"account", "Assets:Bank"},
          {"description", "Tea"},
          {"amount", {{"value", "1.50"}, {"currency", currency}}},
          {"date", date},
          {"counterAccount", nullptr},
          {"tags", json::array()}};
}

json calibration(const std::string& day, const std::string& currency) {
  return {{"account", "Assets:Bank"},
          {"day", day},
          {"real", {{"value", "250"}, {"currency", currency}}},
          {"splits", json::array()},
          {"padRemainder", false}};
}

TEST_F(WriteRefusals, EveryWriteCommandRefusesWhatWouldBreakTheLedger) {
  write_ledger();
  ASSERT_EQ(outcome(load()), "ok");
  const auto before = files();
  const std::string fresh = (root_ / "fresh").string();

  struct Case {
    std::string command;
    json input;
    std::string expected;
  };
  std::vector<Case> cases;
  // Days that do not exist, wherever a request carries a date.
  for (const std::string day : {"2024-02-30", "2023-02-29", "2024-04-31", "2100-02-29"}) {
    const std::string refused = "invalid_argument: 无法解析日期：" + day;
    cases.push_back({"core.init_ledger", {{"root", fresh}, {"day", day}}, refused});
    cases.push_back({"core.add_entry", entry(day, "USD"), refused});
    cases.push_back({"core.create_account",
                     {{"account", "Assets:New"},
                      {"currencies", json::array()},
                      {"day", day},
                      {"metadata", json::object()}},
                     refused});
    cases.push_back({"core.update_account",
                     {{"account", "Assets:Bank"},
                      {"metadata", json::object()},
                      {"openDate", day},
                      {"currencies", nullptr}},
                     refused});
    cases.push_back({"core.close_account", {{"account", "Assets:Bank"}, {"day", day}}, refused});
    cases.push_back({"core.calibrate", calibration(day, "USD"), refused});
    cases.push_back({"core.remove_pad",
                     {{"account", "Assets:Bank"}, {"day", day}, {"currency", "USD"}},
                     refused});
    cases.push_back({"core.balance",
                     {{"account", "Assets:Bank"}, {"asOf", day}, {"currency", "USD"}},
                     refused});
  }
  // Currencies that pass the currency rule but that the reader would not read back.
  for (const std::string currency : {"Z.", "B-", "AB_", "A'"}) {
    const std::string refused = "invalid_argument: invalid argument: 非法币种：" + currency;
    cases.push_back({"core.add_entry", entry("2024-03-01", currency), refused});
    cases.push_back({"core.create_account",
                     {{"account", "Assets:New"},
                      {"currencies", {"USD", currency}},
                      {"day", "2024-03-01"},
                      {"metadata", json::object()}},
                     refused});
    cases.push_back({"core.update_account",
                     {{"account", "Assets:Bank"},
                      {"metadata", json::object()},
                      {"openDate", nullptr},
                      {"currencies", {"USD", currency}}},
                     refused});
    cases.push_back({"core.calibrate", calibration("2024-03-01", currency), refused});
  }
  // The assertion of a calibration stands on the following day, which must still be a date.
  cases.push_back({"core.calibrate", calibration("9999-12-31", "USD"),
                   "invalid_argument: invalid argument: 日期超出范围：9999-12-31"});
  // Raw file commands: paths with either separator stay inside the root; a read-only file stays.
  const std::string outside =
      "invalid_argument: invalid argument: 文件路径必须是账本根目录内的相对路径：";
  cases.push_back({"core.file_write",
                   {{"path", "a\\..\\..\\x.bean"}, {"text", ""}, {"expectedFingerprint", nullptr}},
                   outside + "a\\..\\..\\x.bean"});
  cases.push_back({"core.file_delete",
                   {{"path", "accounts\\..\\..\\main.bean"}},
                   outside + "accounts\\..\\..\\main.bean"});
  cases.push_back({"core.file_rename",
                   {{"from", "transfers.bean"}, {"to", "..\\x.bean"}},
                   outside + "..\\x.bean"});
  cases.push_back({"core.file_delete",
                   {{"path", "accounts\\locked.bean"}},
                   "ledger_not_writable: ledger not writable: " +
                       (std::filesystem::canonical(root_) / "accounts/locked.bean").string()});
  cases.push_back(
      {"core.file_write",
       {{"path", "accounts/locked.bean"}, {"text", ""}, {"expectedFingerprint", nullptr}},
       "ledger_not_writable: ledger not writable: " +
           (std::filesystem::canonical(root_) / "accounts/locked.bean").string()});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.input.dump());
    EXPECT_EQ(outcome(run(c.command, c.input)), c.expected);
    EXPECT_EQ(files(), before);
  }
  EXPECT_FALSE(std::filesystem::exists(fresh));

  // The ledger still reads whole: the salary after the refused dates is counted.
  auto balance = run("core.balance",
                     {{"account", "Assets:Bank"}, {"asOf", "2024-12-31"}, {"currency", "USD"}});
  ASSERT_TRUE(balance.ok) << outcome(balance);
  EXPECT_EQ((*balance.data)["value"], "100");
}

TEST_F(WriteRefusals, ProjectionCheckComesBeforeTheTextChecks) {
  write("main.bean",
        "2024-01-01 open Assets:Cash\n"
        "2024-01-01 open Equity:Adjustments\n"
        "2024-01-02 * \"Shares\"\n"
        "  Assets:Cash 1 HOOL {10 USD}\n"
        "  Equity:Adjustments -10 USD\n");
  ASSERT_EQ(outcome(load()), "ok");
  const std::string before = read("main.bean");
  auto input = entry("2024-01-03", "USD");
  input["account"] = "Assets:Cash";
  input["description"] = "two\nlines";
  EXPECT_EQ(outcome(run("core.add_entry", input)).rfind("unsupported_directive: ", 0), 0u)
      << outcome(run("core.add_entry", input));
  EXPECT_EQ(read("main.bean"), before);
}

TEST_F(WriteRefusals, NumberWithoutCurrencyTakesTheTransactionsCurrency) {
  // Read back as 10 USD beside -3 USD: the transaction does not balance, and nothing is hidden.
  write("main.bean",
        "2024-01-01 open Assets:Cash\n"
        "2024-01-01 open Expenses:Food\n"
        "2024-01-02 * \"Lunch\"\n"
        "  Expenses:Food 10\n"
        "  Assets:Cash -3 USD\n");
  auto loaded = load();
  ASSERT_TRUE(loaded.ok) << outcome(loaded);
  auto balance = run("core.balance",
                     {{"account", "Expenses:Food"}, {"asOf", "2024-01-02"}, {"currency", "USD"}});
  ASSERT_TRUE(balance.ok) << outcome(balance);
  EXPECT_EQ((*balance.data)["value"], "10");
  auto diagnostics = run("core.diagnostics");
  ASSERT_TRUE(diagnostics.ok) << outcome(diagnostics);
  EXPECT_NE(diagnostics.data->dump().find("transaction does not balance to zero"),
            std::string::npos)
      << diagnostics.data->dump();
}

}  // namespace
}  // namespace ledger_commands::bus
