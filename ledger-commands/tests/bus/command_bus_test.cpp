/*
 * Drives the command bus through execute(), reload() and the watcher call, and compares each
 * answer as one "code: message" string. The tables pin the order in which a request is judged: the
 * caller's scopes, then decoding of the input, then parsing of dates and amounts, then whether a
 * ledger is loaded. The later tests follow the state the bus keeps between calls: the loaded
 * ledger, which survives a failed load, and the flag for a parser change not yet applied. Each
 * test gets its own folder and bus from the fixture, so none depends on another having run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus_fixture.h"
#include "ledger_commands/bus.h"
#include "ledger_commands/context.h"

namespace ledger_commands::bus {
namespace {

using context::CommandContext;
using context::Principal;
using descriptor::Scope;
using testing::BusTest;
using testing::outcome;

// The arguments run principal first for readable tables, while the context is built with the
// scopes first.
CommandContext caller(Principal principal, std::vector<Scope> scopes) {
  return CommandContext{std::move(scopes), principal};
}

// Each refusal names one scope. Reading a file needs `file:write`, so even core.file_read is
// refused to a read-only caller. LedgerWrite does not imply LedgerRead: a caller holding just the
// former cannot run core.load. The Ui principal passes with an empty scope list, and an unknown id
// is answered as unknown rather than as a missing permission.
TEST_F(BusTest, ScopeCheckRefusesTheFirstMissingScopeBeforeAnythingElse) {
  const struct {
    CommandContext who;
    const char* id;
    std::string expected;
  } cases[] = {
      {CommandContext::read_only(Principal::Cli), "core.add_entry",
       "permission_denied: 客户端 cli 缺少 ledger:write 权限"},
      {CommandContext::read_only(Principal::Mcp), "core.calibrate",
       "permission_denied: 客户端 mcp 缺少 ledger:calibrate 权限"},
      {CommandContext::read_only(Principal::Service), "core.file_read",
       "permission_denied: 客户端 service 缺少 file:write 权限"},
      {CommandContext::read_only(Principal::Cli), "core.plugin_install",
       "permission_denied: 客户端 cli 缺少 plugin:manage 权限"},
      {caller(Principal::Plugin, {}), "core.accounts",
       "permission_denied: 客户端 plugin 缺少 ledger:read 权限"},
      {caller(Principal::Cli, {Scope::LedgerWrite}), "core.load",
       "permission_denied: 客户端 cli 缺少 ledger:read 权限"},
      // Allowed through the check: no ledger is loaded, so the command itself answers.
      {caller(Principal::Cli, {Scope::LedgerRead, Scope::LedgerWrite}), "core.reopen_account",
       "ledger_not_loaded: 尚未打开账本，请先执行 core.load"},
      {caller(Principal::Ui, {}), "core.file_read",
       "ledger_not_loaded: 尚未打开账本，请先执行 core.load"},
      {caller(Principal::Plugin, {}), "core.capabilities", "ok"},
      {caller(Principal::Mcp, {}), "plugin.demo.run",
       "command_not_found: 未知命令：plugin.demo.run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // A malformed input shows that the refusal comes before decoding.
    nlohmann::json input = c.expected.starts_with("permission_denied")
                               ? nlohmann::json(42)
                               : nlohmann::json{{"account", "Assets:Cash"}, {"path", "main.bean"}};
    // The object carries both `account` and `path`, so the same value decodes for
    // core.reopen_account and for core.file_read; the field a command does not know does no harm.
    auto response = run(c.id, input, c.who);
    EXPECT_EQ(outcome(response), c.expected);
    EXPECT_TRUE(response.warnings.empty());
    if (!response.ok) {
      // A refusal or failure here carries nothing but its error. The core.capabilities row
      // succeeds and skips these checks.
      EXPECT_FALSE(response.data);
      EXPECT_TRUE(response.diagnostics.empty());
    }
  }
}

// Wrong case, a space at either end, a missing `core.` prefix and the empty string all miss. A
// ledger is loaded first, so the answer cannot be mistaken for the one about a missing ledger.
TEST_F(BusTest, IdsAreMatchedExactly) {
  write_small_ledger();
  ASSERT_EQ(outcome(load()), "ok");
  for (const char* id : {"core.Load", "core.load ", " core.load", "core.host_status", "load",
                         "core.Plugin_state", "core.market_catalog ", "plugin.x.y", ""}) {
    SCOPED_TRACE(id);
    // The input would be valid for core.load, so a lenient match on "core.Load" would show up as
    // "ok". The id is echoed untouched, spaces included, and for the empty id the message ends
    // right after the colon.
    EXPECT_EQ(outcome(run(id, {{"root", root_.string()}})),
              std::string("command_not_found: 未知命令：") + id);
  }
}

// Every input here decodes and parses, so the one thing left to fail is the missing ledger.
// core.diagnostics takes no input, which is why a plain string serves as well as null.
TEST_F(BusTest, CommandsThatNeedALedgerSayNoneIsLoaded) {
  const struct {
    const char* id;
    nlohmann::json input;
  } cases[] = {
      {"core.accounts", nullptr},
      {"core.diagnostics", "anything"},
      {"core.balance", {{"account", "Assets:Cash"}, {"asOf", "2024-01-31"}, {"currency", "CNY"}}},
      {"core.entries", {{"account", "Assets:Cash"}, {"since", nullptr}}},
      {"core.preview_calibration",
       {{"account", "Assets:Cash"},
        {"day", "2024-01-31"},
        {"real", {{"value", "1"}, {"currency", "CNY"}}}}},
      {"core.add_entry",
       {{"account", "Assets:Cash"},
        {"description", "x"},
        {"amount", {{"value", "1"}, {"currency", "CNY"}}},
        {"date", "2024-01-03"},
        {"tags", nlohmann::json::array()}}},
      {"core.create_account",
       {{"account", "Assets:Bank"},
        {"currencies", {"CNY"}},
        {"day", "2024-01-01"},
        {"metadata", nlohmann::json::object()}}},
      {"core.update_account", {{"account", "Assets:Cash"}, {"metadata", nlohmann::json::object()}}},
      {"core.rename_account", {{"account", "Assets:Cash"}, {"newAccount", "Assets:Wallet"}}},
      {"core.close_account", {{"account", "Assets:Cash"}, {"day", "2024-02-01"}}},
      {"core.reopen_account", {{"account", "Assets:Cash"}}},
      {"core.calibrate",
       {{"account", "Assets:Cash"},
        {"day", "2024-01-31"},
        {"real", {{"value", "1"}, {"currency", "CNY"}}},
        {"splits", nlohmann::json::array()},
        {"padRemainder", true}}},
      {"core.remove_pad", {{"account", "Assets:Cash"}, {"day", "2024-01-31"}, {"currency", "CNY"}}},
      {"core.file_read", {{"path", "main.bean"}}},
      {"core.file_write", {{"path", "main.bean"}, {"text", ""}}},
      {"core.file_delete", {{"path", "main.bean"}}},
      {"core.file_rename", {{"from", "main.bean"}, {"to", "other.bean"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(outcome(run(c.id, c.input)), "ledger_not_loaded: 尚未打开账本，请先执行 core.load");
  }
  // The table includes a write, a rename and a delete of main.bean; none of them may leave a file
  // in the fixture's folder.
  EXPECT_FALSE(std::filesystem::exists(root_ / "main.bean"));
}

// The whole request is decoded before any value in it is parsed, and the date is parsed before the
// amount. For core.add_entry with the date "2024-13-03" and the amount "abc", both are bad but the
// answer names the date. Swapping the two parsing steps in a command would change the message a
// client sees.
TEST_F(BusTest, MalformedRequestsAreReportedBeforeTheLedgerCheck) {
  // No ledger is loaded: each answer shows that decoding and parsing come first.
  const struct {
    const char* id;
    nlohmann::json input;
    // Messages quote the offending text. A date is not trimmed, so " 2024-01-01" is refused with
    // its leading space, and the `real` amount " 12x " is quoted with its spaces too. A split
    // amount is quoted trimmed: " 1.2.3 " comes back as "1.2.3".
    std::string expected;
  } cases[] = {
      {"core.load", nullptr,
       "invalid_argument: 参数不合法：invalid type: null, expected struct LoadRequest"},
      {"core.load", nlohmann::json::object(), "invalid_argument: 参数不合法：missing field `root`"},
      {"core.balance",
       {{"account", "Assets:Cash"}, {"asOf", "2024/01/31"}, {"currency", "CNY"}},
       "invalid_argument: 无法解析日期：2024/01/31"},
      {"core.entries",
       {{"account", "Assets:Cash"}, {"since", " 2024-01-01"}},
       "invalid_argument: 无法解析日期： 2024-01-01"},
      {"core.preview_calibration",
       {{"account", "A"},
        {"day", "2024-01-31"},
        {"real", {{"value", " 12x "}, {"currency", "CNY"}}}},
       "invalid_argument: 无法解析金额： 12x "},
      {"core.preview_calibration",
       {{"account", "A"}, {"day", "2024-01-31"}, {"real", {{"value", ""}, {"currency", "CNY"}}}},
       "invalid_argument: 无法解析金额："},
      {"core.preview_calibration",
       {{"account", "A"}, {"day", "2024-1-31"}, {"real", {{"value", "x"}, {"currency", "CNY"}}}},
       "invalid_argument: 无法解析日期：2024-1-31"},
      {"core.add_entry",
       {{"account", "A"},
        {"description", "x"},
        {"amount", {{"value", 5}, {"currency", "CNY"}}},
        {"date", "2024-01-03"},
        {"tags", nlohmann::json::array()}},
       "invalid_argument: 参数不合法：invalid type: integer `5`, expected a string"},
      {"core.add_entry",
       {{"account", "A"},
        {"description", "x"},
        {"amount", {{"value", "abc"}, {"currency", "CNY"}}},
        {"date", "2024-13-03"},
        {"tags", nlohmann::json::array()}},
       "invalid_argument: 无法解析日期：2024-13-03"},
      {"core.add_entry",
       {{"account", "A"},
        {"description", "x"},
        {"amount", {{"value", "1,000"}, {"currency", "CNY"}}},
        {"date", "2024-01-03"},
        {"tags", nlohmann::json::array()}},
       "invalid_argument: 无法解析金额：1,000"},
      {"core.update_account",
       {{"account", "A"}, {"metadata", nlohmann::json::object()}, {"openDate", ""}},
       "invalid_argument: 无法解析日期："},
      {"core.calibrate",
       {{"account", "A"},
        {"day", "2024-01-31"},
        {"real", {{"value", "10"}, {"currency", "CNY"}}},
        {"splits",
         {{{"description", "a"}, {"amount", "   "}},
          {{"description", "b"}, {"amount", " 1.2.3 "}},
          {{"description", "c"}, {"amount", "zz"}}}},
        {"padRemainder", false}},
       "invalid_argument: 无法解析金额：1.2.3"},
      {"core.calibrate",
       {{"account", "A"}, {"day", "2024-01-31"}, {"real", {{"value", "10"}, {"currency", "CNY"}}}},
       "invalid_argument: 参数不合法：missing field `splits`"},
      {"core.remove_pad",
       {{"account", "A"}, {"day", "20240131"}, {"currency", "CNY"}},
       "invalid_argument: 无法解析日期：20240131"},
      {"core.close_account",
       {"A"},
       "invalid_argument: 参数不合法：invalid length 1, expected struct CloseAccountRequest with 2 "
       "elements"},
      {"core.init_ledger",
       {{"root", root_.string()}, {"day", "2024-02-30x"}},
       "invalid_argument: 无法解析日期：2024-02-30x"},
      {"core.file_write",
       {{"path", "main.bean"}},
       "invalid_argument: 参数不合法：missing field `text`"},
      {"core.file_rename",
       {{"from", "a.bean"}},
       "invalid_argument: 参数不合法：missing field `to`"},
  };
  // In the core.calibrate row with three splits, the blank amount of "a" is passed over, "b" with
  // " 1.2.3 " is the first that fails, and "zz" of "c" is not mentioned. A request may also be a
  // positional array: core.close_account given one element is told that it needs 2.
  for (const auto& c : cases) {
    // Several rows share an id, so the input is what tells them apart in a failure message.
    SCOPED_TRACE(c.input.dump());
    EXPECT_EQ(outcome(run(c.id, c.input)), c.expected);
  }
  // core.init_ledger was pointed at this very folder with a bad day, so the absence of main.bean
  // shows that the day is parsed before anything is created.
  EXPECT_FALSE(std::filesystem::exists(root_ / "main.bean"));
}

TEST_F(BusTest, CommandsWithoutInputIgnoreWhateverTheyAreGiven) {
  write_small_ledger();
  ASSERT_EQ(outcome(load()), "ok");
  for (const char* id : {"core.accounts", "core.diagnostics", "core.doctor", "core.capabilities"}) {
    for (const nlohmann::json& input : {nlohmann::json(nullptr), nlohmann::json(3),
                                        nlohmann::json("text"), nlohmann::json{{"unknown", 1}}}) {
      SCOPED_TRACE(std::string(id) + " " + input.dump());
      EXPECT_EQ(outcome(run(id, input)), "ok");
    }
  }
}

TEST_F(BusTest, DoctorAnswersWithAndWithoutALedger) {
  auto before = run("core.doctor");
  ASSERT_TRUE(before.ok);
  // Without a ledger the command still succeeds: `root` is null and the count is 0, rather than
  // the keys being left out.
  EXPECT_EQ(*before.data, (nlohmann::json{{"apiVersion", 1},
                                          {"ledgerLoaded", false},
                                          {"root", nullptr},
                                          {"accountCount", 0},
                                          {"diagnostics", nlohmann::json::array()}}));
  EXPECT_TRUE(before.diagnostics.empty());

  write_small_ledger();
  write("broken.bean", "this is not a directive\n");
  // read() runs while the argument is being built, before write() truncates the same file, so the
  // old text is kept and the include is added to it.
  write("main.bean", read("main.bean") + "include \"broken.bean\"\n");
  ASSERT_EQ(outcome(load()), "ok");
  auto after = run("core.doctor");
  ASSERT_TRUE(after.ok);
  EXPECT_EQ((*after.data)["ledgerLoaded"], true);
  // The three `open` lines of main.bean are counted; the broken include adds none and does not
  // make the load fail.
  EXPECT_EQ((*after.data)["accountCount"], 3);
  // The bus reports the resolved path, which can differ from root_ when the temporary folder is
  // reached through a symbolic link.
  EXPECT_EQ((*after.data)["root"], std::filesystem::canonical(root_).string());
  // This must stop the test when it fails, because element 0 is read below.
  ASSERT_FALSE(after.diagnostics.empty());
  EXPECT_EQ((*after.data)["diagnostics"].size(), after.diagnostics.size());
  EXPECT_EQ(after.diagnostics[0].code, "parse_error");
  EXPECT_EQ(after.diagnostics[0].file, "broken.bean");
}

TEST_F(BusTest, CapabilitiesListWhatTheCallerMayRun) {
  // Returns the listed ids in the order of the answer, which the comparisons below rely on.
  auto ids = [&](const CommandContext& who) {
    std::vector<std::string> out;
    auto response = run("core.capabilities", nullptr, who);
    EXPECT_TRUE(response.ok);
    EXPECT_EQ((*response.data)["apiVersion"], 1);
    for (const auto& d : (*response.data)["commands"]) out.push_back(d["id"].get<std::string>());
    return out;
  };
  // The Ui principal sees the full list though it holds no scopes, matching the scope check.
  // Adding or removing a command means changing this count.
  auto all = ids(caller(Principal::Ui, {}));
  ASSERT_EQ(all.size(), 27u);
  EXPECT_EQ(all.front(), "core.load");
  EXPECT_EQ(all.back(), "core.capabilities");
  EXPECT_EQ(
      ids(CommandContext::read_only(Principal::Cli)),
      (std::vector<std::string>{"core.load", "core.accounts", "core.balance", "core.entries",
                                "core.preview_calibration", "core.diagnostics", "core.doctor",
                                "core.plugin_state", "core.market_catalog", "core.capabilities"}));
  // core.capabilities needs no scope, so a caller with none can still ask what it may run, and
  // finds just that command.
  EXPECT_EQ(ids(caller(Principal::Plugin, {})), (std::vector<std::string>{"core.capabilities"}));
}

// A load replaces the ledger only once it has succeeded. After the attempt on a folder without
// main.bean, the balance still comes from the first ledger, where the single lunch leaves
// Assets:Cash at -12.50.
TEST_F(BusTest, AFailedLoadKeepsTheLedgerInService) {
  write_small_ledger();
  ASSERT_EQ(outcome(load()), "ok");
  auto empty = root_ / "empty";
  std::filesystem::create_directories(empty);
  auto failed = run("core.load", {{"root", empty.string()}});
  EXPECT_EQ(outcome(failed),
            "io_error: no main.bean found in " + std::filesystem::canonical(empty).string());
  auto balance = run("core.balance",
                     {{"account", "Assets:Cash"}, {"asOf", "2024-12-31"}, {"currency", "CNY"}});
  ASSERT_TRUE(balance.ok);
  EXPECT_EQ(*balance.data, (nlohmann::json{{"value", "-12.50"}, {"currency", "CNY"}}));
  auto unopened = run("core.load", {{"root", ""}});
  ASSERT_TRUE(unopened.error);
  EXPECT_EQ(unopened.error->code, "io_error");
  // With an empty root, the path between "read" and the colon is empty, hence the double gap. The
  // rest of the message is left open and printed on failure.
  EXPECT_TRUE(unopened.error->message.starts_with("cannot read : ")) << unopened.error->message;
}

// The flag is raised by set_parser() and dropped by the next command that gets past the scope
// check. Here the reload that applies it also fails, and the flag is dropped all the same.
TEST_F(BusTest, APendingParserChangeIsAppliedBeforeTheNextCommandButLoad) {
  write_small_ledger();
  ASSERT_EQ(outcome(load()), "ok");
  // With a ledger loaded, even null counts as a change, although no other parser had been set.
  bus_.set_parser(nullptr);
  EXPECT_TRUE(bus_.parser_changed());

  // A refused command changes nothing.
  EXPECT_EQ(outcome(run("core.add_entry", 1, CommandContext::read_only(Principal::Cli))),
            "permission_denied: 客户端 cli 缺少 ledger:write 权限");
  EXPECT_TRUE(bus_.parser_changed());

  // The reload that applies the change fails; its own error is not shown.
  write("main.bean", "\xff\xfe not text\n");
  // The byte 0xFF cannot occur in UTF-8, so the ledger cannot be read as text. The caller sees the
  // general read_unavailable and not the encoding error behind it.
  EXPECT_EQ(outcome(run("core.balance",
                        {{"account", "Assets:Cash"}, {"asOf", "2024-12-31"}, {"currency", "CNY"}})),
            "read_unavailable: 账本读取不可用，请先修复文件或重新加载");
  EXPECT_FALSE(bus_.parser_changed());

  // Repaired on disk, the next read reloads.
  write_small_ledger();
  // No core.load is needed after the repair, and the pending flag is already down, so this reload
  // comes from the read itself.
  EXPECT_EQ(outcome(run("core.accounts")), "ok");
}

// With no ledger there is nothing to apply a parser to, so set_parser() raises no flag. The two
// reload calls differ: reload() fails, while the watcher call succeeds and answers false, so it
// can be polled before a ledger is opened.
TEST_F(BusTest, ParserChangesAndReloadsWithoutALedger) {
  bus_.set_parser(nullptr);
  EXPECT_FALSE(bus_.parser_changed());
  auto reloaded = bus_.reload();
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(reloaded.error(), error::CommandError::ledger_not_loaded());
  auto changed = bus_.reload_if_externally_changed();
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
}

// An explicit reload() behaves unlike the reload made ahead of a command: it returns the real
// cause, ledger_encoding_error, and leaves the flag up when it fails.
TEST_F(BusTest, AFailingReloadKeepsThePendingChange) {
  write_small_ledger();
  ASSERT_EQ(outcome(load()), "ok");
  bus_.set_parser(nullptr);
  write("main.bean", "\xff");
  auto reloaded = bus_.reload();
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(reloaded.error().code, "ledger_encoding_error");
  EXPECT_TRUE(bus_.parser_changed());
  // A failed "core.load" leaves the flag as well.
  EXPECT_FALSE(load().ok);
  EXPECT_TRUE(bus_.parser_changed());
  write_small_ledger();
  EXPECT_TRUE(load().ok);
  // A core.load that succeeds applies the new parser itself, so nothing stays pending.
  EXPECT_FALSE(bus_.parser_changed());
}

// The first call shows that the bus's own load is not taken for an outside change. The second
// follows an edit made behind its back and answers true.
TEST_F(BusTest, OutsideChangesAreSeenByTheWatcherCall) {
  write_small_ledger();
  ASSERT_EQ(outcome(load()), "ok");
  auto quiet = bus_.reload_if_externally_changed();
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(*quiet);
  write("main.bean", read("main.bean") + "2024-01-05 open Assets:Bank CNY\n");
  auto changed = bus_.reload_if_externally_changed();
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
}

}  // namespace
}  // namespace ledger_commands::bus
