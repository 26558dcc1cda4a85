// A whole ledger session through the real bus-run program: create, load, query and write, with
// the journal files checked byte for byte after every write.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "bus_run_harness.h"

namespace tarnwick::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const json kNoTags = json::array();

class BusSession : public ::testing::Test {
 protected:
  fs::path root() const { return folder_.path() / "books"; }

  // Every journal file under the root (".ledger" aside), with its bytes.
  std::map<std::string, std::string> journal() const {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(root());
         it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".ledger") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file())
        files[fs::relative(it->path(), root()).string()] = read_file(it->path());
    }
    return files;
  }

  // Runs a command that must succeed and returns its data.
  json ok(const std::string& command, const json& input) {
    json response = bus_.call(command, input);
    EXPECT_EQ(response["warnings"], json::array());
    EXPECT_EQ(response["ok"], true) << command << ": " << bus_.last_text();
    return response.value("data", json());
  }
  // Runs a command that must fail and returns "code: message".
  std::string failure(const std::string& command, const json& input,
                      const std::string& principal = "ui",
                      const std::vector<std::string>& scopes = {}) {
    json response = bus_.call(command, input, principal, scopes);
    EXPECT_EQ(response["ok"], false) << command;
    EXPECT_FALSE(response.contains("data"));
    EXPECT_EQ(response["diagnostics"], json::array());
    EXPECT_EQ(response["warnings"], json::array());
    return response["error"]["code"].get<std::string>() + ": " +
           response["error"]["message"].get<std::string>();
  }

  TempFolder folder_;
  BusRun bus_;
};

TEST_F(BusSession, ALedgerDrivenEndToEnd) {
  std::map<std::string, std::string> files;

  // Before a load: nothing to read, and a caller without the scope is refused first.
  EXPECT_EQ(failure("core.accounts", nullptr),
            "ledger_not_loaded: 尚未打开账本，请先执行 core.load");
  EXPECT_EQ(
      failure("core.init_ledger", {{"root", root().string()}, {"day", "2024-01-01"}}, "cli", {}),
      "permission_denied: 客户端 cli 缺少 ledger:write 权限");
  EXPECT_FALSE(fs::exists(root()));

  // Create: the layout is written, nothing is loaded yet.
  json init = ok("core.init_ledger", {{"root", root().string()}, {"day", "2024-01-01"}});
  EXPECT_EQ(
      init,
      (json{{"autoPadded", json::array()}, {"diagnostics", json::array()}, {"padRemoved", false}}));
  files = {
      {"main.bean", "include \"accounts/*.bean\"\ninclude \"transfers.bean\"\n"},
      {"accounts/opening-balances.bean", "2024-01-01 open Equity:Opening-Balances\n"},
      {"accounts/adjustments.bean", "2024-01-01 open Equity:Adjustments\n"},
      {"transfers.bean", ""},
  };
  EXPECT_EQ(journal(), files);
  EXPECT_EQ(failure("core.accounts", nullptr),
            "ledger_not_loaded: 尚未打开账本，请先执行 core.load");
  EXPECT_EQ(failure("core.init_ledger", {{"root", root().string()}, {"day", "2024-01-01"}}),
            "ledger_exists: ledger already exists: " + (root() / "main.bean").string());

  // Load.
  json loaded = ok("core.load", {{"root", root().string()}});
  EXPECT_EQ(loaded["root"], root().string());
  EXPECT_EQ(loaded["files"], (json{"main.bean", "accounts/adjustments.bean",
                                   "accounts/opening-balances.bean", "transfers.bean"}));
  EXPECT_EQ(loaded["accounts"].size(), 2u);
  EXPECT_EQ(loaded["diagnostics"], json::array());

  // Accounts.
  ok("core.create_account", {{"account", "Assets:Bank"},
                             {"currencies", {"CNY"}},
                             {"day", "2024-01-01"},
                             {"metadata", {{"bank", "Town Bank"}}}});
  files["accounts/bank.bean"] = "2024-01-01 open Assets:Bank CNY\n  bank: \"Town Bank\"\n";
  EXPECT_EQ(journal(), files);
  // A command-line caller granted "ledger:write" may write too.
  json food = {{"account", "Expenses:Food"},
               {"currencies", {"CNY"}},
               {"day", "2024-01-01"},
               {"metadata", json::object()}};
  EXPECT_EQ(failure("core.create_account", food, "cli", {"file:write"}),
            "permission_denied: 客户端 cli 缺少 ledger:write 权限");
  EXPECT_EQ(bus_.call("core.create_account", food, "cli", {"ledger:write"})["ok"], true)
      << bus_.last_text();
  files["accounts/food.bean"] = "2024-01-01 open Expenses:Food CNY\n";
  EXPECT_EQ(journal(), files);

  // An entry, then what the reads make of it. A transfer to an asset account goes to
  // "transfers.bean".
  ok("core.add_entry", {{"account", "Expenses:Food"},
                        {"description", "Lunch"},
                        {"amount", {{"value", " 12.50 "}, {"currency", "CNY"}}},
                        {"date", "2024-01-05"},
                        {"counterAccount", "Assets:Bank"},
                        {"tags", kNoTags}});
  files["transfers.bean"] =
      "2024-01-05 * \"Lunch\"\n  Expenses:Food 12.50 CNY\n  Assets:Bank -12.50 CNY\n";
  EXPECT_EQ(journal(), files);

  bus_.call("core.balance",
            {{"account", "Assets:Bank"}, {"asOf", "2024-01-31"}, {"currency", "CNY"}});
  EXPECT_EQ(
      bus_.last_text(),
      R"({"ok":true,"data":{"currency":"CNY","value":"-12.50"},"diagnostics":[],"warnings":[]})");
  EXPECT_EQ(ok("core.entries", {{"account", "Expenses:Food"}, {"since", nullptr}}),
            (json{{{"date", "2024-01-05"},
                   {"description", "Lunch"},
                   {"amount", "12.50"},
                   {"currency", "CNY"},
                   {"file", "transfers.bean"},
                   {"line", 1}}}));
  EXPECT_EQ(ok("core.entries", {{"account", "Expenses:Food"}, {"since", "2024-01-06"}}),
            json::array());

  // Calibration to the real balance with a pad, then taking the pad back.
  json calibrated = ok("core.calibrate", {{"account", "Assets:Bank"},
                                          {"day", "2024-01-31"},
                                          {"real", {{"value", "100"}, {"currency", "CNY"}}},
                                          {"splits", json::array()},
                                          {"padRemainder", true}});
  EXPECT_EQ(
      calibrated,
      (json{{"autoPadded", json::array()}, {"diagnostics", json::array()}, {"padRemoved", false}}));
  files["accounts/bank.bean"] =
      "2024-01-01 open Assets:Bank CNY\n  bank: \"Town Bank\"\n"
      "2024-01-31 pad Assets:Bank Equity:Adjustments\n"
      "2024-02-01 balance Assets:Bank 100 CNY\n";
  EXPECT_EQ(journal(), files);
  EXPECT_EQ(
      ok("core.balance", {{"account", "Assets:Bank"}, {"asOf", "2024-02-01"}, {"currency", "CNY"}}),
      (json{{"value", "100.00"}, {"currency", "CNY"}}));

  json removed = ok("core.remove_pad",
                    {{"account", "Assets:Bank"}, {"day", "2024-01-31"}, {"currency", "CNY"}});
  EXPECT_EQ(removed["padRemoved"], true);
  EXPECT_EQ(removed["autoPadded"], json::array());
  files["accounts/bank.bean"] =
      "2024-01-01 open Assets:Bank CNY\n  bank: \"Town Bank\"\n"
      "2024-02-01 balance Assets:Bank 100 CNY\n";
  EXPECT_EQ(journal(), files);
  // Without its pad the assertion fails; the finding comes in the data and in the envelope.
  ASSERT_EQ(removed["diagnostics"].size(), 1u);
  EXPECT_EQ(removed["diagnostics"][0]["code"], "balance_failed");
  EXPECT_EQ(removed["diagnostics"][0]["file"], "accounts/bank.bean");
  EXPECT_EQ(json::parse(bus_.last_text())["diagnostics"], removed["diagnostics"]);
  EXPECT_EQ(failure("core.remove_pad",
                    {{"account", "Assets:Bank"}, {"day", "2024-01-31"}, {"currency", "CNY"}}),
            "pad_not_found: pad not found for Assets:Bank before 2024-02-01");

  // Rename: the account's file and every reference follow; the finishing pass pads the failing
  // assertion again.
  json renamed =
      ok("core.rename_account", {{"account", "Assets:Bank"}, {"newAccount", "Assets:Checking"}});
  EXPECT_EQ(renamed["autoPadded"], (json{{{"account", "Assets:Checking"},
                                          {"currency", "CNY"},
                                          {"assertionDate", "2024-02-01"},
                                          {"amount", "112.50"}}}));
  files.erase("accounts/bank.bean");
  files["accounts/checking.bean"] =
      "2024-01-01 open Assets:Checking CNY\n  bank: \"Town Bank\"\n"
      "2024-01-31 pad Assets:Checking Equity:Adjustments\n"
      "2024-02-01 balance Assets:Checking 100 CNY\n";
  files["transfers.bean"] =
      "2024-01-05 * \"Lunch\"\n  Expenses:Food 12.50 CNY\n  Assets:Checking -12.50 CNY\n";
  EXPECT_EQ(journal(), files);

  // Close and reopen.
  ok("core.close_account", {{"account", "Expenses:Food"}, {"day", "2024-03-01"}});
  files["accounts/food.bean"] =
      "2024-01-01 open Expenses:Food CNY\n2024-03-01 close Expenses:Food\n";
  EXPECT_EQ(journal(), files);
  EXPECT_EQ(failure("core.close_account", {{"account", "Expenses:Food"}, {"day", "2024-03-02"}}),
            "account_closed: account is closed: Expenses:Food");
  ok("core.reopen_account", {{"account", "Expenses:Food"}});
  files["accounts/food.bean"] = "2024-01-01 open Expenses:Food CNY\n";
  EXPECT_EQ(journal(), files);

  // Raw files: read with a version token, write back with it, refuse it once stale.
  json read = ok("core.file_read", {{"path", "./transfers.bean"}});
  EXPECT_EQ(read["path"], "./transfers.bean");
  EXPECT_EQ(read["text"], files["transfers.bean"]);
  EXPECT_EQ(read["fingerprint"], "76:20848bbac9d631dc");
  const std::string moved =
      files["transfers.bean"] +
      "\n2024-01-06 * \"Move\"\n  Assets:Checking  -1 CNY\n  Expenses:Food  1 CNY\n";
  json written = ok(
      "core.file_write",
      {{"path", "transfers.bean"}, {"text", moved}, {"expectedFingerprint", read["fingerprint"]}});
  // The pad in front of the assertion absorbs the change: nothing new is padded.
  EXPECT_EQ(written, (json{{"autoPadded", json::array()}, {"diagnostics", json::array()}}));
  files["transfers.bean"] = moved;
  EXPECT_EQ(journal(), files);
  EXPECT_EQ(failure("core.file_write", {{"path", "transfers.bean"},
                                        {"text", ""},
                                        {"expectedFingerprint", read["fingerprint"]}}),
            "ledger_changed_externally: ledger changed externally: " +
                (root() / "transfers.bean").string());
  EXPECT_EQ(journal(), files);

  ok("core.file_write",
     {{"path", "notes.bean"}, {"text", "; notes\n"}, {"expectedFingerprint", nullptr}});
  files["notes.bean"] = "; notes\n";
  EXPECT_EQ(journal(), files);
  ok("core.file_rename", {{"from", "notes.bean"}, {"to", "accounts/notes.bean"}});
  files.erase("notes.bean");
  files["accounts/notes.bean"] = "; notes\n";
  EXPECT_EQ(journal(), files);
  EXPECT_EQ(failure("core.file_rename", {{"from", "accounts/notes.bean"}, {"to", "main.bean"}})
                .substr(0, 17),
            "invalid_argument:");
  ok("core.file_delete", {{"path", "accounts/notes.bean"}});
  files.erase("accounts/notes.bean");
  EXPECT_EQ(journal(), files);

  EXPECT_EQ(ok("core.entries", {{"account", "Assets:Checking"}, {"since", ""}}).size(), 2u);
  EXPECT_EQ(ok("core.balance",
               {{"account", "Assets:Checking"}, {"asOf", "2024-02-01"}, {"currency", "CNY"}}),
            (json{{"value", "100.00"}, {"currency", "CNY"}}));
  // Some commands above were refused on purpose: bus-run says so in its status.
  EXPECT_EQ(bus_.finish(), 1);
}

TEST_F(BusSession, OutsideEditsAreSeenByReadsAndProtectedFromWrites) {
  ok("core.init_ledger", {{"root", root().string()}, {"day", "2024-01-01"}});
  ok("core.load", {{"root", root().string()}});
  ok("core.create_account", {{"account", "Assets:Cash"},
                             {"currencies", {"CNY"}},
                             {"day", "2024-01-01"},
                             {"metadata", json::object()}});
  const json balance = {{"account", "Assets:Cash"}, {"asOf", "2024-12-31"}, {"currency", "CNY"}};

  // Edited by someone else between two commands: the next read sees it.
  const std::string edited =
      "2024-01-01 open Assets:Cash CNY\n\n"
      "2024-02-01 * \"Found\"\n  Assets:Cash  5 CNY\n  Equity:Adjustments  -5 CNY\n";
  write_file(root() / "accounts/cash.bean", edited);
  EXPECT_EQ(ok("core.balance", balance), (json{{"value", "5"}, {"currency", "CNY"}}));

  // Edited again, then written over without a read in between: refused, the edit kept.
  const std::string edited_again = edited + "\n; a remark\n";
  write_file(root() / "accounts/cash.bean", edited_again);
  EXPECT_EQ(failure("core.add_entry", {{"account", "Assets:Cash"},
                                       {"description", "Lost"},
                                       {"amount", {{"value", "-1"}, {"currency", "CNY"}}},
                                       {"date", "2024-02-02"},
                                       {"counterAccount", nullptr},
                                       {"tags", kNoTags}}),
            "ledger_changed_externally: ledger changed externally: " +
                (root() / "accounts/cash.bean").string());
  EXPECT_EQ(read_file(root() / "accounts/cash.bean"), edited_again);
  // Some commands above were refused on purpose: bus-run says so in its status.
  EXPECT_EQ(bus_.finish(), 1);
}

TEST_F(BusSession, ABrokenJournalCanBeRepairedThroughTheFileCommands) {
  ok("core.init_ledger", {{"root", root().string()}, {"day", "2024-01-01"}});
  ok("core.load", {{"root", root().string()}});
  const std::string main_text = read_file(root() / "main.bean");

  write_file(root() / "main.bean", "include \"accounts/*.bean\"\n\xff\xfe\n");
  const std::string unavailable = "read_unavailable: 账本读取不可用，请先修复文件或重新加载";
  EXPECT_EQ(failure("core.accounts", nullptr), unavailable);
  EXPECT_EQ(failure("core.entries", {{"account", "Equity:Adjustments"}, {"since", ""}}),
            unavailable);
  EXPECT_EQ(failure("core.create_account", {{"account", "Assets:Cash"},
                                            {"currencies", json::array()},
                                            {"day", "2024-01-01"},
                                            {"metadata", json::object()}}),
            unavailable);

  // The file commands still work on the broken ledger.
  EXPECT_EQ(ok("core.file_read", {{"path", "accounts/adjustments.bean"}})["text"],
            "2024-01-01 open Equity:Adjustments\n");
  json repaired =
      ok("core.file_write",
         {{"path", "main.bean"}, {"text", main_text}, {"expectedFingerprint", nullptr}});
  EXPECT_EQ(read_file(root() / "main.bean"), main_text);

  // The next read reloads the repaired ledger.
  json accounts = ok("core.accounts", nullptr);
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0]["account"], "Equity:Adjustments");
  // Some commands above were refused on purpose: bus-run says so in its status.
  EXPECT_EQ(bus_.finish(), 1);
}

TEST_F(BusSession, AWriteBelowASyntaxErrorIsRefusedUntilTheFileIsMended) {
  ok("core.init_ledger", {{"root", root().string()}, {"day", "2024-01-01"}});
  // A typo on line 13: the reader stops there, and the assertion below it is never seen.
  const std::string broken =
      "include \"accounts/*.bean\"\n"
      "include \"transfers.bean\"\n"
      "\n"
      "2024-01-01 open Assets:Bank CNY\n"
      "2024-01-01 open Expenses:Food CNY\n"
      "\n"
      "2024-01-01 pad Assets:Bank Equity:Opening-Balances\n"
      "2024-01-02 balance Assets:Bank 1000.00 CNY\n"
      "\n"
      "2024-01-03 * \"Lunch\"\n"
      "  Expenses:Food  12.50 CNY\n"
      "  Assets:Bank  -12.50 CNY\n"
      "2024-01-04 * \"Dinner\" #food trip\n"
      "  Expenses:Food  30.00 CNY\n"
      "  Assets:Bank  -30.00 CNY\n"
      "\n"
      "2024-01-31 balance Assets:Bank 957.50 CNY\n";
  write_file(root() / "main.bean", broken);
  ok("core.load", {{"root", root().string()}});
  const json balance = {{"account", "Assets:Bank"}, {"asOf", "2024-12-31"}, {"currency", "CNY"}};
  const auto entry = [](const char* account, const char* counter, const char* value) {
    return json{{"account", account},
                {"description", "Taxi"},
                {"amount", {{"value", value}, {"currency", "CNY"}}},
                {"date", "2024-02-01"},
                {"counterAccount", counter},
                {"tags", kNoTags}};
  };

  // The bank's own file is main.bean: refused, nothing written, nothing counted.
  bus_.call("core.add_entry", entry("Assets:Bank", "Expenses:Food", "-5.00"));
  EXPECT_EQ(
      bus_.last_text(),
      R"({"ok":false,"diagnostics":[],"warnings":[],"error":{"code":"parse_error","message":"parse error at )" +
          (root() / "main.bean").string() +
          R"(:13: syntax error: unexpected text in transaction header near \"trip\""}})");
  EXPECT_EQ(read_file(root() / "main.bean"), broken);
  EXPECT_EQ(ok("core.balance", balance), (json{{"value", "987.50"}, {"currency", "CNY"}}));

  // transfers.bean was read to its end: that write goes on.
  ok("core.add_entry", entry("Expenses:Food", "Assets:Bank", "5.00"));
  EXPECT_EQ(read_file(root() / "transfers.bean"),
            "2024-02-01 * \"Taxi\"\n  Expenses:Food 5.00 CNY\n  Assets:Bank -5.00 CNY\n");
  EXPECT_EQ(read_file(root() / "main.bean"), broken);
  EXPECT_EQ(ok("core.balance", balance), (json{{"value", "982.50"}, {"currency", "CNY"}}));

  // The raw write mends the file; then the refused entry is taken and counted.
  std::string mended = broken;
  mended.replace(mended.find(" trip"), 5, "");
  ok("core.file_write",
     {{"path", "main.bean"}, {"text", mended}, {"expectedFingerprint", nullptr}});
  EXPECT_EQ(read_file(root() / "main.bean"), mended);
  ok("core.add_entry", entry("Assets:Bank", "Expenses:Food", "-5.00"));
  EXPECT_EQ(
      read_file(root() / "main.bean"),
      mended + "\n2024-02-01 * \"Taxi\"\n  Assets:Bank -5.00 CNY\n  Expenses:Food 5.00 CNY\n");
  EXPECT_EQ(ok("core.balance", balance), (json{{"value", "947.50"}, {"currency", "CNY"}}));
  // Some commands above were refused on purpose: bus-run says so in its status.
  EXPECT_EQ(bus_.finish(), 1);
}

TEST(BusRunDriver, AnswersEveryLineAndExitsAtEndOfInput) {
  BusRun bus;
  EXPECT_EQ(
      bus.send(R"({"command": "core.Load", "input": {"root": "/nowhere"}})"),
      R"({"ok":false,"diagnostics":[],"warnings":[],"error":{"code":"command_not_found","message":"未知命令：core.Load"}})");
  EXPECT_EQ(
      bus.send(R"({"command": "core.doctor"})"),
      R"({"ok":true,"data":{"accountCount":0,"apiVersion":1,"diagnostics":[],"ledgerLoaded":false,"root":null},"diagnostics":[],"warnings":[]})");
  json refused = bus.call("core.file_read", {{"path", "main.bean"}}, "mcp", {"ledger:write"});
  EXPECT_EQ(refused["error"]["message"], "客户端 mcp 缺少 file:write 权限");
  json plugin = bus.call("core.file_read", {{"path", "main.bean"}}, "plugin");
  EXPECT_EQ(plugin["error"]["code"], "ledger_not_loaded");
  json bad = json::parse(bus.send("not json"));
  EXPECT_EQ(bad["error"]["code"], "invalid_argument");
  // A line that is no command outweighs failed commands in the exit status.
  EXPECT_EQ(bus.finish(), 2);

  // Only answers that are ok: 0; a command that failed: 1.
  BusRun fine;
  EXPECT_EQ(fine.call("core.doctor")["ok"], true);
  EXPECT_EQ(fine.finish(), 0);
  BusRun failed;
  EXPECT_EQ(failed.call("core.accounts")["ok"], false);
  EXPECT_EQ(failed.call("core.doctor")["ok"], true);
  EXPECT_EQ(failed.finish(), 1);
}

}  // namespace
}  // namespace tarnwick::e2e
