// The application's named commands against a real host: the reply relays on connections of their
// own, the registration relays on the attached host's request connection, the audit line, and
// every dispatcher name answering once.

#include <fstream>
#include <future>
#include <map>
#include <set>

#include "corvane_app_lib/dispatch.h"
#include "host_harness.h"
#include "test_shell.h"

namespace tarnwick::e2e {
namespace {

using json = nlohmann::json;
using corvane_app_lib::testing::api_error;
using corvane_app_lib::testing::TestShell;

// A valid write for a ledger prepared by open(): both accounts exist there and were opened before
// this date.
const json kEntry = {{"account", "Expenses:Food"},
                     {"description", "Lunch"},
                     {"amount", {{"value", "12.50"}, {"currency", "CNY"}}},
                     {"date", "2024-01-05"},
                     {"counterAccount", "Assets:Bank"},
                     {"tags", json::array()}};

// Arguments of create_account, wrapped in "input" as the command expects. The opening day equals
// the day the test ledger starts, so entries dated later, like kEntry, fall within the account's
// life.
json account(const char* name) {
  return {{"input",
           {{"account", name},
            {"currencies", {"CNY"}},
            {"day", "2024-01-01"},
            {"metadata", json::object()}}}};
}

// Sandbox for tests that drive the application's shell and a real host together. The host binary
// is passed through the environment, so it has to be set before a shell opens a ledger and starts
// its host. Tests call open() first and may then add outside clients with connect().
class AppCommands : public HostSandbox {
 protected:
  void SetUp() override {
    HostSandbox::SetUp();
    ::setenv("TARNWICK_HOST_BIN", OSTREL_BIN, 1);
  }
  // A new ledger opened by the application (which starts its host) with two accounts.
  void open(TestShell& shell) {
    auto init =
        shell.call("init_ledger", {{"input", {{"root", ledger_.string()}, {"day", "2024-01-01"}}}});
    // A failed ASSERT leaves only this helper, not the test that called it. Callers therefore wrap
    // open() in ASSERT_NO_FATAL_FAILURE, or they would go on with a ledger that is not there.
    ASSERT_TRUE(init.ok) << init.value;
    auto load = shell.call("load_ledger", {{"root", ledger_.string()}});
    ASSERT_TRUE(load.ok) << load.value;
    for (const char* name : {"Assets:Bank", "Expenses:Food"}) {
      auto made = shell.call("create_account", account(name));
      ASSERT_TRUE(made.ok) << made.value;
    }
  }
};

TEST_F(AppCommands, ReplyRelaysReachTheHostOnAConnectionOfTheirOwn) {
  TestShell shell;
  ASSERT_NO_FATAL_FAILURE(open(shell));
  auto cli = connect("cli");
  // The write does not return until its approval is answered, so it runs on a thread of its own
  // while this one plays the approving application.
  auto write =
      std::async(std::launch::async, [&] { return cli.execute("core.add_entry", kEntry); });
  ASSERT_TRUE(shell.handle().wait_for("approval-request"));
  // The host chose the id, and the event's payload is where the application learns it. The reply
  // below must carry the same number to reach the waiting write.
  const auto request_id =
      shell.handle().events_named("approval-request")[0].payload["requestId"].get<std::uint64_t>();

  {
    // The attached-host lock is held, as by a command waiting on the request connection: the
    // reply does not wait for it.
    auto held = corvane_app_lib::commands::lock_state(shell.state());
    ASSERT_TRUE(held);
    auto approved =
        shell.call("approval_result",
                   {{"root", ledger_.string()}, {"requestId", request_id}, {"approved", true}});
    ASSERT_TRUE(approved.ok) << approved.value;
    EXPECT_EQ(approved.value, nullptr);
  }
  // The approval lets the write finish. From here on request_id is spent, which is why the first
  // case below can reuse it as a request that no longer waits.
  auto written = write.get();
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->response.ok);

  // Replies for requests that are not waiting carry the host's own refusal.
  struct Case {
    const char* name;
    json args;
    json error;
  } cases[] = {
      {"approval_result",
       {{"requestId", request_id}, {"approved", true}},
       api_error("invalid_argument", "没有等待中的审批请求")},
      {"plugin_command_result",
       {{"requestId", 424242},
        {"response", {{"ok", true}, {"diagnostics", json::array()}, {"warnings", json::array()}}}},
       api_error("invalid_argument", "没有等待中的插件命令")},
      {"plugin_parser_result",
       {{"requestId", 424242}},
       api_error("invalid_argument", "没有等待中的解析器请求")},
  };
  for (auto& c : cases) {
    // A copy, because the root is filled in twice: first the served ledger, where the host itself
    // refuses, then a folder without a host, where the application has to answer.
    json args = c.args;
    args["root"] = ledger_.string();
    auto r = shell.call(c.name, args);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.value, c.error) << c.name;

    // No host serves another folder: nothing is started for it.
    const auto elsewhere = make_temp_dir("app-nohost");
    args["root"] = elsewhere.string();
    auto none = shell.call(c.name, args);
    EXPECT_FALSE(none.ok) << c.name;
    EXPECT_EQ(none.value["code"], "host_unavailable") << none.value;
    EXPECT_NE(none.value["message"].get<std::string>().find("账本宿主未运行"), std::string::npos)
        << none.value;
    // A token file in the folder's state directory would show that a host had been started for it.
    EXPECT_FALSE(fs::exists(ostrel::endpoint::token_path(ostrel::device::state_dir(elsewhere))));
    fs::remove_all(elsewhere);
  }
}

TEST_F(AppCommands, RegistrationsGoToTheAttachedHostOnly) {
  TestShell shell;
  ASSERT_NO_FATAL_FAILURE(open(shell));
  const auto elsewhere = make_temp_dir("app-other");
  struct Case {
    const char* name;
    json args;
    json no_host;  // the answer when the root is not the attached host's
  } cases[] = {
      {"plugin_unregister_commands", {{"pluginId", "p"}}, nullptr},
      {"parser_unregister", {{"pluginId", "p"}}, nullptr},
      {"parser_status", json::object(), nullptr},
      {"job_progress", {{"jobId", 7}, {"progress", 0.5}}, nullptr},
      {"plugin_register_commands",
       {{"pluginId", "p"}, {"commands", json::array()}},
       {{"errors", json::array()}, {"registered", json::array()}}},
  };
  // Each command runs against two roots. For a folder other than the attached host's it succeeds
  // with a fixed answer, null or empty lists, instead of an error; for the open ledger it has to
  // reach the host.
  for (auto& c : cases) {
    json args = c.args;
    args["root"] = elsewhere.string();
    auto none = shell.call(c.name, args);
    EXPECT_TRUE(none.ok) << c.name << none.value;
    EXPECT_EQ(none.value, c.no_host) << c.name;

    // The attached host answers (a refusal of its own counts): the relay reached it.
    args["root"] = ledger_.string() + "/";
    // The root now ends in a slash, unlike the spelling used to open the ledger, and must still be
    // recognised as the attached host's.
    auto served = shell.call(c.name, args);
    EXPECT_EQ(served.answers, 1) << c.name;
    if (!served.ok) {
      EXPECT_TRUE(served.value.is_object()) << c.name << served.value;
      EXPECT_NE(served.value["code"], "host_unavailable") << c.name << served.value;
    }
  }
  // Answers that only the attached host can give.
  auto unregistered =
      shell.call("plugin_unregister_commands", {{"root", ledger_.string()}, {"pluginId", "p"}});
  EXPECT_TRUE(unregistered.ok) << unregistered.value;
  auto status = shell.call("parser_status", {{"root", ledger_.string()}});
  ASSERT_TRUE(status.ok) << status.value;
  // The same command gave null for the other folder above, so an object shows that the host
  // answered.
  EXPECT_TRUE(status.value.is_object()) << status.value;
  fs::remove_all(elsewhere);
}

TEST_F(AppCommands, PluginAuditLinesJoinTheHostsAuditTrail) {
  TestShell shell;
  ASSERT_NO_FATAL_FAILURE(open(shell));
  // An outside client's confirmed write is audited by the host.
  auto cli = connect("cli");
  // Finished before the plugin lines are started, so it is the first line of the log, checked as
  // lines[0] below.
  ASSERT_TRUE(cli.execute_confirmed("core.add_entry", kEntry, true));
  // Shared futures, because the check below calls get() twice on the same call: once for the
  // result and once for the failure text.
  std::vector<std::shared_future<corvane_app_lib::testing::CallResult>> calls;
  for (const char* code : {"ok", ""}) {
    // Both calls are started before either is awaited, so their lines may land in either order.
    // The root is spelled with a detour through "x/..", while the logged ledger must be the plain
    // path.
    calls.push_back(shell.start("plugin_audit", {{"root", ledger_.string() + "/x/.."},
                                                 {"pluginId", "p"},
                                                 {"command", "plugin.p.run"},
                                                 {"code", code}}));
  }
  for (auto& call : calls) EXPECT_TRUE(call.get().ok) << call.get().value;

  std::istringstream in(read_file(ledger_ / ".ledger" / "audit.log"));
  std::vector<json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  // One line from the client's write and two from the plugin. Each line has to be a whole JSON
  // document, since parse() throws on anything else.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["principal"], "cli");
  // A multiset compares the two codes without regard to which call was logged first, and would
  // still notice a code logged twice.
  std::multiset<std::string> codes;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto& line = lines[i];
    std::vector<std::string> keys;
    // The JSON library iterates object keys in sorted order, so the expected list is alphabetical
    // whatever the order in the file. Comparing the whole list also catches an extra field.
    for (auto& [key, _] : line.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"code", "command", "ledger", "principal", "time"}));
    EXPECT_EQ(line["command"], "plugin.p.run");
    EXPECT_EQ(line["ledger"], ledger_.string());
    EXPECT_EQ(line["principal"], "plugin:p");
    EXPECT_GT(line["time"].get<std::uint64_t>(), 0u);
    codes.insert(line["code"].get<std::string>());
  }
  EXPECT_EQ(codes, (std::multiset<std::string>{"", "ok"}));

  // Commands of another plugin, or the bare prefix, are refused before the root is looked at.
  for (const char* command : {"plugin.q.run", "plugin.p", "core.add_entry"}) {
    auto refused = shell.call(
        "plugin_audit",
        {{"root", "/nonexistent/ledger"}, {"pluginId", "p"}, {"command", command}, {"code", "ok"}});
    EXPECT_EQ(refused.value, api_error("invalid_command", "审计命令不属于该插件")) << command;
  }
  // With a command that does belong to the plugin, the call gets as far as the root, and an empty
  // one is refused.
  auto no_root = shell.call(
      "plugin_audit", {{"root", ""}, {"pluginId", "p"}, {"command", "plugin.p.x"}, {"code", "ok"}});
  EXPECT_EQ(no_root.value["code"], "ledger_unavailable");
}

TEST_F(AppCommands, ExportPacksAnInstalledPluginOfTheOpenLedger) {
  TestShell shell;
  ASSERT_NO_FATAL_FAILURE(open(shell));
  // The plugin is installed by writing its files directly, so no lock-file entry exists for it.
  // The name proposed in the save dialog depends on that.
  const auto plugin = ledger_ / ".ledger" / "plugins" / "p";
  fs::create_directories(plugin);
  std::ofstream(plugin / "manifest.json")
      << R"({"id":"p","name":"P","version":"1.2.0","apiVersion":1})";
  std::ofstream(plugin / "main.js") << "x";

  // Plugins whose folder, or whose manifest, is a link are no installed plugins.
  fs::create_directory_symlink("p", plugin.parent_path() / "linked");
  fs::create_directories(plugin.parent_path() / "m");
  // The target is relative to the folder holding the link, so from "m" it leads to the real
  // manifest of "p". The manifest can be read, and the refusal is due to the link alone.
  fs::create_symlink("../p/manifest.json", plugin.parent_path() / "m" / "manifest.json");

  // "p/", "p/." and "./p" lead to the installed folder as paths but are not its id, so they are
  // refused like the unknown "q". The error repeats the id exactly as it was given.
  for (const char* id : {"q", "../p", "", "p/", "p/.", "./p", "linked", "m"}) {
    auto unknown = shell.call("plugin_export_dialog", {{"id", id}});
    EXPECT_EQ(unknown.value, api_error("plugin_not_found", std::string("插件未安装：") + id));
  }
  // The id is checked before the dialog opens, so none of the refused ids made one appear.
  EXPECT_TRUE(shell.handle().dialogs_shown().empty());

  // No lock-file entry: the proposed name carries 0.0.0; a name without extension gets one.
  const auto out = make_temp_dir("app-export");
  // Scripts the answer to one save dialog. The path has no extension, so the file is expected at
  // "mine.tarnplugin".
  shell.handle().script_dialog(std::optional<fs::path>(out / "mine"));
  auto saved = shell.call("plugin_export_dialog", {{"id", "p"}});
  ASSERT_TRUE(saved.ok) << saved.value;
  EXPECT_EQ(saved.value, (out / "mine.tarnplugin").string());
  EXPECT_TRUE(fs::is_regular_file(out / "mine.tarnplugin"));
  const auto dialog = shell.handle().dialogs_shown().at(0);
  EXPECT_EQ(dialog.title, "导出插件包");
  // The manifest says 1.2.0, yet the proposed name does not use it: the version is looked up in
  // the lock file.
  EXPECT_EQ(dialog.default_name, "p-0.0.0.tarnplugin");
  ASSERT_EQ(dialog.filters.size(), 1u);
  EXPECT_EQ(dialog.filters[0].name, "Tarnwick插件包");

  // A cancelled save writes nothing.
  auto cancelled = shell.call("plugin_export_dialog", {{"id", "p"}});
  EXPECT_EQ(cancelled.value, api_error("dialog_cancelled", "用户取消了选择"));
  fs::remove_all(out);
}

// Minimal well-typed arguments of every command the front end may invoke.
json minimal_args(std::string_view name, const std::string& root) {
  const json amount = {{"value", "1.00"}, {"currency", "CNY"}};
  // Built once, on the first call. The keys are views of string literals, which live as long as
  // the program.
  static const std::map<std::string_view, json> table = {
      {"load_ledger", {{"root", "@"}}},
      {"init_ledger", {{"input", {{"root", "@"}, {"day", "2024-01-01"}}}}},
      {"accounts", json::object()},
      {"balance", {{"account", "Assets:Bank"}, {"asOf", "2024-02-01"}, {"currency", "CNY"}}},
      {"entries", {{"account", "Assets:Bank"}}},
      {"preview_calibration",
       {{"account", "Assets:Bank"}, {"day", "2024-02-01"}, {"real", amount}}},
      {"calibrate",
       {{"input",
         {{"account", "Assets:Bank"},
          {"day", "2024-02-01"},
          {"real", amount},
          {"splits", json::array()},
          {"padRemainder", false}}}}},
      {"capabilities", json::object()},
      {"create_account", account("Assets:Cash")},
      {"update_account",
       {{"input",
         {{"account", "Assets:Cash"},
          {"metadata", json::object()},
          {"openDate", "2024-01-01"},
          {"currencies", {"CNY"}}}}}},
      {"rename_account",
       {{"input", {{"account", "Assets:Cash"}, {"newAccount", "Assets:Wallet"}}}}},
      {"close_account", {{"input", {{"account", "Assets:Wallet"}, {"day", "2024-03-01"}}}}},
      {"reopen_account", {{"input", {{"account", "Assets:Wallet"}, {"day", "2024-04-01"}}}}},
      {"add_entry", {{"input", kEntry}}},
      {"remove_pad",
       {{"input", {{"account", "Assets:Bank"}, {"day", "2024-02-01"}, {"currency", "CNY"}}}}},
      {"execute_command", {{"id", "core.accounts"}, {"input", json::object()}}},
      {"plugin_file_read", {{"path", "plugins/p/x.txt"}}},
      {"plugin_file_write", {{"path", "plugins/p/x.txt"}, {"text", "x"}}},
      {"plugin_file_rename", {{"from", "plugins/p/x.txt"}, {"to", "plugins/p/y.txt"}}},
      {"plugin_file_delete", {{"path", "plugins/p/y.txt"}}},
      {"pick_ledger_dir", json::object()},
      {"plugin_import_dialog", json::object()},
      {"plugin_update_dialog", {{"id", "p"}}},
      {"parser_register", {{"root", "@"}, {"pluginId", "p"}, {"provider", {{"id", "x"}}}}},
      {"parser_unregister", {{"root", "@"}, {"pluginId", "p"}}},
      {"parser_enable", {{"root", "@"}, {"providerId", "x"}}},
      {"parser_disable", {{"root", "@"}}},
      {"parser_status", {{"root", "@"}}},
      {"plugin_register_commands", {{"root", "@"}, {"pluginId", "p"}, {"commands", json::array()}}},
      {"plugin_unregister_commands", {{"root", "@"}, {"pluginId", "p"}}},
      {"job_progress", {{"root", "@"}, {"jobId", 1}, {"progress", 0.5}}},
      {"plugin_command_result",
       {{"root", "@"},
        {"requestId", 1},
        {"response", {{"ok", true}, {"diagnostics", json::array()}, {"warnings", json::array()}}}}},
      {"approval_result", {{"root", "@"}, {"requestId", 1}, {"approved", false}}},
      {"plugin_parser_result", {{"root", "@"}, {"requestId", 1}}},
      {"plugin_audit",
       {{"root", "@"}, {"pluginId", "p"}, {"command", "plugin.p.x"}, {"code", "ok"}}},
      {"plugin_export_dialog", {{"id", "p"}}},
      {"ui_pick_file", json::object()},
      {"ui_save_file", {{"title", nullptr}}},
      {"ui_read_picked", {{"handle", "ui-0-0"}}},
      {"ui_write_picked", {{"handle", "ui-0-0"}, {"content", ""}}},
      {"ui_open_external", {{"url", "http://x"}}},
      // An empty plugin id keeps the credential store out of the run.
      {"secret_get", {{"root", "@"}, {"pluginId", ""}, {"key", "k"}}},
      {"secret_set", {{"root", "@"}, {"pluginId", ""}, {"key", "k"}, {"value", "v"}}},
      {"secret_delete", {{"root", "@"}, {"pluginId", ""}, {"key", "k"}}},
      {"jobs_watch", {{"root", "@"}}},
      {"jobs_schedule",
       {{"root", "@"},
        {"pluginId", "p"},
        {"command", "plugin.p.x"},
        {"everyMinutes", 5},
        {"runOnStart", false},
        {"missedRun", "skip"}}},
      {"jobs_list", {{"root", "@"}}},
      {"jobs_cancel", {{"root", "@"}, {"pluginId", "p"}, {"jobId", "none"}}},
      {"host_log", {{"root", "@"}, {"level", "info"}, {"message", "m"}}},
      {"snippets_state", {{"root", "@"}}},
      {"snippet_set_enabled", {{"root", "@"}, {"file", "a.css"}, {"enabled", true}}},
      // No root: the file manager is not started.
      {"snippets_open_folder", {{"root", ""}}},
      {"ui_state_load", {{"root", "@"}}},
      {"ui_state_save", {{"root", "@"}, {"state", json::object()}}},
      {"ui_state_set_card_order", {{"root", "@"}, {"cardOrder", json::array()}}},
      {"ui_state_set_view_options", {{"root", "@"}, {"viewOptions", json::object()}}},
      {"plugin_settings_load", {{"root", "@"}, {"id", "p"}}},
      {"plugin_settings_save", {{"root", "@"}, {"id", "p"}, {"value", 1}}},
      {"plugin_data_load", {{"root", "@"}, {"id", "p"}}},
      {"plugin_data_save", {{"root", "@"}, {"id", "p"}, {"value", 1}}},
      {"plugin_script", {{"root", "@"}, {"id", "p"}}},
      {"plugins_state", {{"root", "@"}}},
      {"plugins_set_enabled", {{"root", "@"}, {"enabled", true}}},
      {"plugin_set_enabled", {{"root", "@"}, {"id", "p"}, {"enabled", false}}},
  };
  auto it = table.find(name);
  if (it == table.end()) return nullptr;
  // Work on a copy: the table is shared between calls and has to keep its "@" marks.
  json args = it->second;
  // The root may sit at the top level, as for load_ledger, or inside "input", as for init_ledger,
  // so both places are tried. Only the exact text "@" is replaced, which leaves the deliberately
  // empty root of snippets_open_folder alone.
  for (auto* slot : {&args, args.contains("input") ? &args["input"] : nullptr}) {
    if (slot != nullptr && slot->is_object() && slot->value("root", "") == "@") {
      (*slot)["root"] = root;
    }
  }
  return args;
}

TEST_F(AppCommands, EveryCommandNameIsServedAndAnswersOnce) {
  TestShell shell;
  ASSERT_NO_FATAL_FAILURE(open(shell));
  // The names come from the dispatcher itself, so a command added there is tested without being
  // listed here. The fixed count makes adding or removing one a deliberate change to this test.
  const auto& names = corvane_app_lib::dispatch::Dispatcher::command_names();
  EXPECT_EQ(names.size(), 64u);
  for (auto name : names) {
    SCOPED_TRACE(std::string(name));
    const json args = minimal_args(name, ledger_.string());
    ASSERT_FALSE(args.is_null()) << "no arguments listed";
    // The commands share one shell and one ledger and run in the dispatcher's order, so a call may
    // see what earlier ones changed. Success is therefore not required, only a single answer and,
    // on refusal, a structured error.
    auto r = shell.call(std::string(name), args);
    EXPECT_EQ(r.answers, 1);
    // The adapter ran: the shell's own argument texts would be plain strings.
    if (!r.ok) {
      EXPECT_TRUE(r.value.is_object()) << r.value;
      if (r.value.is_object()) {
        EXPECT_NE(r.value["code"], "not_available") << r.value;
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick::e2e
