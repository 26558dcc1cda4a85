// The local services behind the dispatcher: each command reads its arguments, reaches its service
// and answers the service's result or error unchanged.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support.h"
#include "test_shell.h"

namespace corvane_app_lib::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Gives each test its own home, runtime folder and empty ledger. The commands are called by name
// through a TestShell, so the reading of arguments and the form of the answer are tested along
// with the service.
class LocalAdaptersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("TARNWICK_HOME", (tmp_ / "home").string());
    env_.set("XDG_RUNTIME_DIR", tmp_.path().string());
    // These commands never need a host: make any start fail loudly.
    env_.set("TARNWICK_HOST_BIN", "/nonexistent/ostrel");
    // Only the ledger folder itself is made. Its ".ledger" folder is left out, so tests can tell
    // from its absence that a refused command wrote nothing.
    fs::create_directories(ledger());
  }
  fs::path ledger() const { return tmp_ / "books"; }
  std::string root() const { return ledger().string(); }

  // Members are destroyed in reverse order, so env_ goes before the folder that its values point
  // into.
  TempDir tmp_;
  EnvGuard env_;
};

TEST_F(LocalAdaptersTest, PickedFilesAreReadOnceAndLinksMustBeSafe) {
  TestShell shell;
  write_file(tmp_ / "in.txt", "hello");
  // Sets the answer for the next dialog. Each answer serves one dialog; with none left, the dialog
  // counts as dismissed, as the later "ui_pick_file" call shows.
  shell.handle().script_dialog(std::optional<fs::path>(tmp_ / "in.txt"));
  auto handle = shell.call("ui_pick_file", {{"title", nullptr}});
  ASSERT_TRUE(handle.ok) << handle.value;
  auto first = shell.call("ui_read_picked", {{"handle", handle.value}});
  EXPECT_EQ(first.value, "hello");
  // The first read used the handle up, so the page cannot read the file again without asking the
  // user again.
  auto second = shell.call("ui_read_picked", {{"handle", handle.value}});
  EXPECT_EQ(second.value, api_error("invalid_handle", "文件句柄无效或已使用"));

  shell.handle().script_dialog(std::optional<fs::path>(tmp_ / "out.txt"));
  auto target = shell.call("ui_save_file", json::object());
  ASSERT_TRUE(target.ok) << target.value;
  auto written = shell.call("ui_write_picked", {{"handle", target.value}, {"content", "x"}});
  EXPECT_TRUE(written.ok) << written.value;
  EXPECT_EQ(read_file(tmp_ / "out.txt"), "x");
  auto dismissed = shell.call("ui_pick_file", {{"title", "T"}});
  EXPECT_EQ(dismissed.value, api_error("cancelled", "用户取消了选择"));
  EXPECT_EQ(shell.handle().dialogs_shown().back().title, "T");

  auto unsafe = shell.call("ui_open_external", {{"url", "http://x"}});
  EXPECT_EQ(unsafe.value, api_error("unsafe_url", "只允许 https 或 mailto 链接"));
}

TEST_F(LocalAdaptersTest, RecordsReachThePageInTheirDeclaredKeyOrder) {
  TestShell shell;
  using Keys = std::vector<std::string>;
  // The key lists follow the declared order of each record, which is not alphabetical: "pluginId"
  // comes before "command", for example. The first row also schedules the job that is listed after
  // the loop.
  const struct {
    const char* command;
    json args;
    Keys keys;
  } cases[] = {
      {"jobs_schedule",
       {{"root", root()},
        {"pluginId", "p"},
        {"command", "plugin.p.sync"},
        {"input", {{"b", 1}, {"a", 2}}},
        {"everyMinutes", 5},
        {"runOnStart", false},
        {"missedRun", "skip"}},
       {"id", "pluginId", "command", "input", "everyMinutes", "runOnStart", "missedRun", "nextRun",
        "lastRun", "lastError"}},
      {"snippets_state", {{"root", root()}}, {"dir", "snippets", "enabled", "errors"}},
      {"ui_state_load",
       {{"root", root()}},
       {"version", "coreBundleEnabled", "commandPaletteEnabled", "activeMain", "defaultMain",
        "declinedDefaults", "cardOrder", "viewOrder", "viewOptions", "theme"}},
      {"plugins_state", {{"root", root()}}, {"enabled", "plugins", "errors"}},
      {"capabilities", json::object(), {"apiVersion", "commands"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = shell.call(c.command, c.args);
    ASSERT_TRUE(r.ok) << r.text;
    // The order is read from the raw text, because a parsed nlohmann::json object sorts its keys
    // and would hide a wrong order.
    EXPECT_EQ(keys_in_order(r.text), c.keys) << r.text;
  }
  // Inside a record, a free JSON value keeps its keys in byte order.
  auto listed = shell.call("jobs_list", {{"root", root()}});
  EXPECT_NE(listed.text.find(R"("input":{"a":2,"b":1})"), std::string::npos) << listed.text;
  auto ui = shell.call("ui_state_load", {{"root", root()}});
  // The view options are a record of their own: filter, sort, group is their declared order, while
  // byte order would put group before sort.
  EXPECT_NE(ui.text.find(R"("viewOptions":{"filter":"","sort":"","group":""})"), std::string::npos)
      << ui.text;
  auto caps = shell.call("capabilities");
  EXPECT_NE(caps.text.find(R"("commands":[{"id":"core.load","title":)"), std::string::npos);
}

TEST_F(LocalAdaptersTest, ArgumentsNestedPastTheLimitAreRefusedAndTheWindowGoesOn) {
  TestShell shell;
  // Deep enough that a reader recursing without a limit could exhaust the stack. The arguments go
  // in as text, so the command layer's own parser is the first to meet the depth.
  const std::string deep = nested_text(15000);
  // Built by appending: a literal prepended to a temporary ("\"" + root()) draws a false
  // -Wrestrict warning from GCC 12's optimiser.
  std::string r = "\"";
  r.append(root()).push_back('"');
  // Each row puts the deep value into a field that takes free JSON or a string. The refusal comes
  // from parsing the arguments, so it is the same for all of them, whatever type the field has.
  const struct {
    const char* command;
    std::string args;
  } cases[] = {
      {"host_log", R"({"root":)" + r + R"(,"level":"info","message":"m","details":)" + deep + "}"},
      {"plugin_data_save", R"({"root":)" + r + R"(,"id":"p","value":)" + deep + "}"},
      {"jobs_schedule", R"({"root":)" + r +
                            R"(,"pluginId":"p","command":"plugin.p.x","everyMinutes":5,)"
                            R"("runOnStart":false,"missedRun":"skip","input":)" +
                            deep + "}"},
      {"secret_set", R"({"root":)" + r + R"(,"pluginId":"p","key":"k","value":)" + deep + "}"},
      // The arguments count as one level: a value of 127 levels is one too many.
      {"plugin_data_save", R"({"root":)" + r + R"(,"id":"p","value":)" + nested_text(127) + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto refused = shell.call_text(c.command, c.args);
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value["code"], "invalid_argument");
    // Only the start of the message is compared, since the column depends on the text before the
    // deep value, which includes the path of the temporary folder.
    EXPECT_EQ(refused.value["message"].get<std::string>().rfind(
                  "无法读取命令参数：recursion limit exceeded at line 1 column ", 0),
              0u)
        << refused.text;
  }
  // No metadata folder means that none of the refused commands got as far as its service.
  EXPECT_FALSE(fs::exists(ledger() / ".ledger"));
  // The object of arguments is one level, so 126 more reach exactly the 127 allowed. The value
  // then has to survive the way to the file and back unchanged.
  auto saved = shell.call_text(
      "plugin_data_save", R"({"root":)" + r + R"(,"id":"p","value":)" + nested_text(126) + "}");
  EXPECT_TRUE(saved.ok) << saved.text;
  auto loaded = shell.call("plugin_data_load", {{"root", root()}, {"id", "p"}});
  EXPECT_EQ(loaded.text, nested_text(126));
}

TEST_F(LocalAdaptersTest, SecretsCheckTheKeyRuleBeforeTheStore) {
  TestShell shell;
  // The same error covers an empty plugin id and a key made of a single space, so blank text
  // counts as empty.
  const json empty = api_error("invalid_input", "插件 id 与密钥名不能为空");
  EXPECT_EQ(shell.call("secret_get", {{"root", root()}, {"pluginId", ""}, {"key", "k"}}).value,
            empty);
  EXPECT_EQ(shell.call("secret_delete", {{"root", root()}, {"pluginId", "p"}, {"key", " "}}).value,
            empty);
  EXPECT_EQ(
      shell
          .call("secret_set", {{"root", root()}, {"pluginId", "p"}, {"key", "a/b"}, {"value", "v"}})
          .value["code"],
      "invalid_input");
}

TEST_F(LocalAdaptersTest, ExportAndJobsWatchUseTheApplicationState) {
  TestShell shell;
  auto export_ = shell.call("plugin_export_dialog", {{"id", "p"}});
  EXPECT_EQ(export_.value, api_error("ledger_not_loaded", "尚未打开账本，请先选择账本"));
  // The export checks for an open ledger before it shows a dialog, so the user is not asked for a
  // target that could not be used. The import and update dialogs work the other way round and ask
  // first.
  EXPECT_TRUE(shell.handle().dialogs_shown().empty());

  auto watched = shell.call("jobs_watch", {{"root", "/no/such/ledger/"}});
  EXPECT_TRUE(watched.ok);
  EXPECT_EQ(watched.value, nullptr);
  // The root is accepted although no such folder exists, and its trailing slash is kept. Watching
  // only records the root in the state.
  EXPECT_EQ(shell.state().scheduler_root(), "/no/such/ledger/");
}

TEST_F(LocalAdaptersTest, JobsLogAndSnippetsWorkOnTheMetadataFolder) {
  TestShell shell;
  // Takes the interval as JSON and not as a number, so that values of a wrong type can be sent
  // through the same call.
  auto schedule = [&](json every) {
    return shell.call("jobs_schedule", {{"root", root()},
                                        {"pluginId", "p"},
                                        {"command", "plugin.p.sync"},
                                        {"input", {{"a", 1}}},
                                        {"everyMinutes", every},
                                        {"runOnStart", false},
                                        {"missedRun", "runOnce"}});
  };
  const json interval = api_error("invalid_interval", "调度间隔必须在 1 分钟到 1 年之间");
  EXPECT_EQ(schedule(0).value, interval);
  EXPECT_EQ(schedule(525601).value, interval);
  // 525600 minutes are 365 days of 1440 minutes, the longest interval allowed; one minute more was
  // refused just above.
  auto job = schedule(525600);
  ASSERT_TRUE(job.ok) << job.value;
  EXPECT_EQ(job.value["missedRun"], "runOnce");
  // Values that do not fit the argument types are the shell's refusals.
  for (json bad : {json(-1), json(1.5), json("5")}) {
    auto refused = schedule(bad);
    // A value that does not fit the argument type is answered with a plain string, whereas the
    // service's own errors are objects with a code and a message. The interval 0 above fits the
    // type and gets such an object.
    EXPECT_TRUE(refused.value.is_string()) << refused.value;
  }

  auto all = shell.call("jobs_list", {{"root", root()}});
  ASSERT_EQ(all.value.size(), 1u);
  EXPECT_EQ(shell.call("jobs_list", {{"root", root()}, {"pluginId", "q"}}).value, json::array());
  // A job of another plugin is answered as not found, the same as a job that does not exist.
  auto foreign =
      shell.call("jobs_cancel", {{"root", root()}, {"pluginId", "q"}, {"jobId", job.value["id"]}});
  EXPECT_EQ(foreign.value["code"], "job_not_found");
  auto cancelled =
      shell.call("jobs_cancel", {{"root", root()}, {"pluginId", "p"}, {"jobId", job.value["id"]}});
  EXPECT_TRUE(cancelled.ok) << cancelled.value;

  auto upper = shell.call("host_log", {{"root", root()}, {"level", "INFO"}, {"message", "m"}});
  EXPECT_EQ(upper.value, api_error("invalid_input", "日志级别必须是 debug / info / warn / error"));
  // The level is checked before the log is opened, so a refused entry does not even create the
  // file.
  EXPECT_FALSE(fs::exists(ledger() / ".ledger" / "logs" / "app.log"));
  auto logged = shell.call("host_log", {{"root", root()}, {"level", "info"}, {"message", "m"}});
  EXPECT_TRUE(logged.ok) << logged.value;
  EXPECT_TRUE(fs::exists(ledger() / ".ledger" / "logs" / "app.log"));

  write_file(ledger() / ".ledger" / "snippets" / "a.css", "body{}");
  auto on =
      shell.call("snippet_set_enabled", {{"root", root()}, {"file", "a.css"}, {"enabled", true}});
  ASSERT_TRUE(on.ok) << on.value;
  EXPECT_EQ(on.value["enabled"], json::array({"a.css"}));
  // A separate call must show the snippet as enabled too, so the switch was stored and not just
  // echoed in the first answer. The file "b.css" was never written, and a snippet without a file
  // cannot be enabled.
  EXPECT_EQ(shell.call("snippets_state", {{"root", root()}}).value["enabled"],
            json::array({"a.css"}));
  EXPECT_EQ(
      shell.call("snippet_set_enabled", {{"root", root()}, {"file", "b.css"}, {"enabled", true}})
          .value["code"],
      "snippet_not_found");
}

TEST_F(LocalAdaptersTest, AnEmptyRootIsRefusedByEveryMetadataCommand) {
  TestShell shell;
  // Each row holds otherwise valid arguments, so that the empty root added in the loop is the only
  // reason left for a refusal. A new command that works on the metadata folder belongs in this
  // list.
  const std::pair<const char*, json> cases[] = {
      {"jobs_schedule",
       {{"pluginId", "p"},
        {"command", "plugin.p.x"},
        {"everyMinutes", 1},
        {"runOnStart", true},
        {"missedRun", "skip"}}},
      {"jobs_list", json::object()},
      {"jobs_cancel", {{"pluginId", "p"}, {"jobId", "j"}}},
      {"host_log", {{"level", "info"}, {"message", "m"}}},
      {"snippets_state", json::object()},
      {"snippet_set_enabled", {{"file", "a.css"}, {"enabled", true}}},
      {"snippets_open_folder", json::object()},
      {"plugin_settings_load", {{"id", "p"}}},
      {"plugin_settings_save", {{"id", "p"}, {"value", 1}}},
      {"plugin_data_load", {{"id", "p"}}},
      {"plugin_data_save", {{"id", "p"}, {"value", 1}}},
      {"plugin_script", {{"id", "p"}}},
      {"plugins_state", json::object()},
      {"plugins_set_enabled", {{"enabled", true}}},
      {"plugin_set_enabled", {{"id", "p"}, {"enabled", true}}},
  };
  // The pair is copied, since the table is const and the root has to be added to the arguments.
  for (auto [name, args] : cases) {
    args["root"] = "";
    auto r = shell.call(name, args);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.value["code"], "ledger_unavailable") << name << r.value;
    EXPECT_TRUE(r.value["message"].get<std::string>().starts_with("无法打开账本目录：")) << name;
  }
}

TEST_F(LocalAdaptersTest, InterfaceStateNeedsAnExistingLedger) {
  TestShell shell;
  const auto missing = (tmp_ / "gone").string();
  const std::pair<const char*, json> cases[] = {
      {"ui_state_load", json::object()},
      {"ui_state_save", {{"state", json::object()}}},
      {"ui_state_set_card_order", {{"cardOrder", {"a"}}}},
      {"ui_state_set_view_options", {{"viewOptions", json::object()}}},
  };
  for (auto [name, args] : cases) {
    args["root"] = missing;
    auto r = shell.call(name, args);
    EXPECT_EQ(r.value["code"], "ledger_unavailable") << name << r.value;
    // The wording differs from that of the metadata commands for an empty root, though both share
    // the code "ledger_unavailable".
    EXPECT_TRUE(r.value["message"].get<std::string>().starts_with("无法读取账本目录：")) << name;
  }
  // Neither loading nor saving may create the missing ledger, or the application's home folder as
  // a side effect.
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(fs::exists(tmp_ / "home"));

  // Saved state comes back, except the two keys that have setters of their own.
  ASSERT_TRUE(shell.call("ui_state_set_card_order", {{"root", root()}, {"cardOrder", {"x"}}}).ok);
  // The saved state carries a card order "y" next to the theme. Only the theme is taken over; "x"
  // from the setter stays, so a page that saves an old copy of the state cannot undo a newer
  // order.
  ASSERT_TRUE(shell
                  .call("ui_state_save",
                        {{"root", root()}, {"state", {{"theme", "dark"}, {"cardOrder", {"y"}}}}})
                  .ok);
  auto loaded = shell.call("ui_state_load", {{"root", root()}});
  ASSERT_TRUE(loaded.ok) << loaded.value;
  EXPECT_EQ(loaded.value["theme"], "dark");
  EXPECT_EQ(loaded.value["cardOrder"], json::array({"x"}));
}

TEST_F(LocalAdaptersTest, PluginFilesAndSwitches) {
  TestShell shell;
  const json empty = {{"enabled", false}, {"plugins", json::array()}, {"errors", json::array()}};
  EXPECT_EQ(shell.call("plugins_state", {{"root", root()}}).value, empty);
  // The plugin q is not installed, yet the switch is accepted and remembered. The answer looks
  // like that of a new ledger because it lists installed plugins only, so the test reads the file
  // to see the entry.
  auto off = shell.call("plugin_set_enabled", {{"root", root()}, {"id", "q"}, {"enabled", false}});
  EXPECT_EQ(off.value, empty);
  EXPECT_EQ(json::parse(read_file(ledger() / ".ledger" / "plugins.json"))["disabled"],
            json::array({"q"}));
  auto master = shell.call("plugins_set_enabled", {{"root", root()}, {"enabled", true}});
  EXPECT_EQ(master.value["enabled"], true);
  // Turning the master switch on must keep the list of plugins that are switched off one by one.
  EXPECT_EQ(json::parse(read_file(ledger() / ".ledger" / "plugins.json"))["disabled"],
            json::array({"q"}));
  for (const char* name : {"plugin_settings_load", "plugin_data_load", "plugin_script",
                           "plugin_settings_save", "plugin_data_save"}) {
    // One set of arguments serves all five commands; those that only load ignore the extra value.
    // An id that would lead out of the plugins folder is refused before any folder is made.
    auto r = shell.call(name, {{"root", root()}, {"id", "../x"}, {"value", 1}});
    EXPECT_EQ(r.value, api_error("invalid_plugin_id", "非法插件 id：../x")) << name;
  }
  EXPECT_FALSE(fs::exists(ledger() / ".ledger" / "plugins"));
  // Data that was never saved is answered with null and no error. A file that exists but does not
  // parse is an error, so damaged data is not taken for missing data.
  EXPECT_EQ(shell.call("plugin_data_load", {{"root", root()}, {"id", "p"}}).value, nullptr);
  ASSERT_TRUE(
      shell.call("plugin_settings_save", {{"root", root()}, {"id", "p"}, {"value", {{"k", 2}}}})
          .ok);
  EXPECT_EQ(shell.call("plugin_settings_load", {{"root", root()}, {"id", "p"}}).value,
            (json{{"k", 2}}));
  write_file(ledger() / ".ledger" / "plugins" / "p" / "data.json", "{");
  EXPECT_EQ(shell.call("plugin_data_load", {{"root", root()}, {"id", "p"}}).value["code"],
            "plugin_data_invalid");

  auto bad =
      shell.call("plugin_set_enabled", {{"root", root()}, {"id", "../x"}, {"enabled", true}});
  // The switch answers a bad id with "invalid_argument", while the file commands above use
  // "invalid_plugin_id" with the same message.
  EXPECT_EQ(bad.value, api_error("invalid_argument", "非法插件 id：../x"));
}

TEST_F(LocalAdaptersTest, PackageDialogsSendNothingWhenCancelledOrWithoutAHost) {
  TestShell shell;
  for (auto [name, args] :
       {std::pair<const char*, json>{"plugin_import_dialog", {{"enable", true}}},
        {"plugin_update_dialog", {{"id", "p"}}}}) {
    // No answer has been set for the dialog, so it ends as if the user had closed it.
    auto cancelled = shell.call(name, args);
    EXPECT_EQ(cancelled.value, api_error("dialog_cancelled", "用户取消了选择")) << name;
    shell.handle().script_dialog(ledger_core::make_unexpected(std::string("not local")));
    EXPECT_EQ(shell.call(name, args).value,
              api_error("invalid_path", "无法读取所选文件：not local"));
    // A chosen file goes to the attached host; there is none.
    shell.handle().script_dialog(std::optional<fs::path>(tmp_ / "p.tarnplugin"));
    // Here the dialog succeeds and the command fails afterwards, so the missing ledger is noticed
    // only once a file has been chosen.
    EXPECT_EQ(shell.call(name, args).value,
              api_error("ledger_not_loaded", "尚未打开账本，请先选择账本"));
  }
  auto shown = shell.handle().dialogs_shown();
  // Two commands with three calls each make six dialogs. All of them must have the same title and
  // filter, whether they end in an error or not.
  ASSERT_EQ(shown.size(), 6u);
  for (const auto& dialog : shown) {
    EXPECT_EQ(dialog.title, "选择插件包");
    ASSERT_EQ(dialog.filters.size(), 1u);
    EXPECT_EQ(dialog.filters[0].name, "Tarnwick插件包");
    EXPECT_EQ(dialog.filters[0].extensions, std::vector<std::string>{"tarnplugin"});
  }
  // Without the id the arguments cannot be read, which gives the plain string refusal and not an
  // error object.
  EXPECT_TRUE(shell.call("plugin_update_dialog", json::object()).value.is_string());
}

}  // namespace
}  // namespace corvane_app_lib::testing
