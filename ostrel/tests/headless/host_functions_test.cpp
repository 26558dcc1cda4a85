/*
 * Checks the text answers a plugin's code gets from the host's natives, and what the calls leave
 * behind in files, queue and log. The fixture ties a HostFunctions to a temporary ledger folder, a
 * callback that records bus commands instead of running them, and a queue shared with the test. A
 * call is served only while the plugin it names is the acting one, so tests call set_acting_plugin
 * before they speak for another plugin; a registration also needs open_registrations for that
 * plugin. Most answers are compared as whole strings, so key order and message wording count. The
 * log tests partly bypass the host and call append_host_log directly.
 */
#include "ostrel/headless/host_functions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "ledger_core/assets/ledger_assets.h"
#include "ledger_core/json/reader.h"
#include "ledger_core/store/local_store.h"
#include "plugin_fixture.h"

namespace ostrel::headless {
namespace {

using ledger_commands::bus::CommandResponse;
using ledger_commands::descriptor::Platform;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Members are built in the order they are declared, before the constructor body runs. host comes
// last because its initialiser reads ledger and pending, and its callback writes to sent; moved
// above them, it would be built from members that do not exist yet.
class HostFunctionsTest : public ::testing::Test {
 protected:
  // The natives act as the plugin they belong to: "p" unless a test says otherwise; "p" is
  // loading, so its registrations are taken.
  HostFunctionsTest() {
    host.set_acting_plugin("p");
    host.open_registrations("p");
  }

  testing::PluginLedger ledger;
  // The test and the host hold the same queue, so a test sees here what register_command has
  // accepted.
  std::shared_ptr<PendingRegistrations> pending = std::make_shared<PendingRegistrations>();
  struct Sent {
    std::string plugin;
    std::string id;
    nlohmann::json input;
  };
  // Gets one entry for each command that passes the host's checks; still empty after a refusal, it
  // shows that nothing was passed on.
  std::vector<Sent> sent;
  HostFunctions host{ledger.root(),
                     [this](std::string_view plugin, std::string_view id, nlohmann::json input) {
                       // The views are copied into strings because the text behind them need not
                       // outlive the call. The fixed answer, with seen set to true, tells a
                       // command that came this far from one refused earlier.
                       sent.push_back({std::string(plugin), std::string(id), std::move(input)});
                       return CommandResponse::success(nlohmann::json{{"seen", true}});
                     },
                     pending};
};

// The core prefix alone is not enough: core.load and core.init_ledger are refused like a plugin's
// own command. "corex" shows that the dot counts, and the empty id that a missing name gets the
// same answer.
TEST_F(HostFunctionsTest, BusLetsOnlyLedgerScopedCoreCommandsThrough) {
  const std::string refused =
      R"({"error":{"code":"command_unavailable","message":"headless 插件只能调用账本范围核心命令"},"ok":false})";
  for (const char* id : {"plugin.p.x", "core.load", "core.init_ledger", "corex", ""}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(host.bus("p", id, "{}"), refused);
  }
  EXPECT_TRUE(sent.empty());
  // Input that is not JSON does not stop the command: it is passed on with null as its input,
  // which the last check of this test confirms.
  EXPECT_EQ(host.bus("p", "core.accounts", "not json"),
            R"({"ok":true,"data":{"seen":true},"diagnostics":[],"warnings":[]})");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].plugin, "p");
  EXPECT_EQ(sent[0].id, "core.accounts");
  EXPECT_TRUE(sent[0].input.is_null());
}

// An input nested deeper than a client may send in a request (two levels down) is refused, not
// run with null: also one deeper than the reader takes at all.
TEST_F(HostFunctionsTest, BusInputsNestedTooDeepAreRefused) {
  auto nested = [](std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  const std::string too_deep =
      R"({"error":{"code":"invalid_argument","message":"命令输入嵌套过深：最多 125 层"},"ok":false})";
  // nested(2) gives "[[]]", so the argument is the number of levels. 126 is the first depth
  // refused and 125, further down, the last one accepted; together they pin the limit from both
  // sides.
  EXPECT_EQ(host.bus("p", "core.accounts", nested(126)), too_deep);
  EXPECT_EQ(host.bus("p", "core.accounts", nested(128)), too_deep);
  EXPECT_EQ(host.bus("p", "core.accounts", nested(100000)), too_deep);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(host.bus("p", "core.accounts", nested(125)),
            R"({"ok":true,"data":{"seen":true},"diagnostics":[],"warnings":[]})");
  ASSERT_EQ(sent.size(), 1u);
  // The innermost empty array counts as a level, so 125 brackets measure as 125, and the input
  // arrives with its full depth.
  EXPECT_EQ(ledger_core::json::nesting_depth(sent[0].input), 125u);
}

// Every native acts as the plugin whose code runs: a call that names another plugin, or one made
// while no plugin's code runs, is refused and changes nothing.
TEST_F(HostFunctionsTest, ACallNamingAnotherPluginIsRefused) {
  // Written before the calls so that a load wrongly let through would have something to return,
  // and a save something to overwrite.
  ledger.write(state_path(ledger.root(), "q", "settings.json"), R"({"token":"q's"})");
  const std::string refused =
      R"({"error":{"code":"permission_denied","message":"插件只能以自己的身份调用"},"ok":false})";
  const std::string descriptor = R"({"id":"x","title":"X","headless":true})";
  // Each call is kept as a function and runs only in the loop below, under its own trace, while
  // "p" is still the acting plugin.
  struct Case {
    const char* name;
    std::function<std::string()> call;
  } cases[] = {
      {"bus", [&] { return host.bus("q", "core.accounts", "{}"); }},
      {"register", [&] { return host.register_command("q", descriptor); }},
      {"load", [&] { return host.load_state("q", "settings.json"); }},
      {"save", [&] { return host.save_state("q", "settings.json", "1"); }},
      {"info", [&] { return host.host_info("q"); }},
      {"log", [&] { return host.host_log("q", "info", "as q", "null"); }},
      {"list", [&] { return host.plugins_list("q"); }},
      {"parser", [&] { return host.parser_status("q"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), refused);
  }
  // With no acting plugin, an empty name equals the acting one, yet it is refused too: comparing
  // the two names would not be enough.
  host.set_acting_plugin("");
  EXPECT_EQ(host.host_info(""), refused);
  EXPECT_EQ(host.host_info("p"), refused);
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(pending->descriptors.empty());
  EXPECT_EQ(ledger.read(state_path(ledger.root(), "q", "settings.json")), R"({"token":"q's"})");
  // The refused host_log call must not even create the file, so its absence is checked rather than
  // its content.
  EXPECT_FALSE(std::filesystem::exists(ledger.ledger() / "logs" / "app.log"));
}

// The descriptors one plugin queues are bounded together, as one registration line of the
// interface is.
TEST_F(HostFunctionsTest, APluginsDescriptorsAreBoundedTogether) {
  // The 200 bytes left free hold the rest of the descriptor's JSON, so each one stays just under
  // the limit for a single descriptor and only their sum can be refused.
  const std::string padding(kDescriptorLimit - 200, 'x');
  std::size_t accepted = 0;
  std::string answer;
  // The counter keeps the ids distinct. 20 is only a ceiling: if nothing is refused by then,
  // answer still holds a success and the comparison below fails.
  for (int i = 0; i < 20; ++i) {
    answer = host.register_command("p", R"({"id":"c)" + std::to_string(i) +
                                            R"(","title":"C","headless":true,"description":")" +
                                            padding + "\"}");
    if (answer.find(R"("ok":false)") != std::string::npos) break;
    ++accepted;
  }
  // Whole-number division: as many nearly full descriptors fit as full ones, and the next goes
  // over the total.
  EXPECT_EQ(accepted, kDescriptorBudget / kDescriptorLimit);
  EXPECT_EQ(
      answer,
      R"({"error":{"code":"payload_too_large","message":"插件注册的命令描述符共超过 8MB"},"ok":false})");
  EXPECT_EQ(pending->descriptors.size(), accepted);
}

// Tells three outcomes apart: a descriptor is queued, is left out with registered false and no
// error (not headless, or asking for confirmation), or is refused with an error. Short ids are
// trimmed and given the plugin's prefix, so " sync " becomes plugin.p.sync; a full id must carry
// the caller's own prefix and something after it.
TEST_F(HostFunctionsTest, RegistrationChecksInOrder) {
  struct Case {
    std::string plugin;
    std::string descriptor;
    std::string answer;
  } cases[] = {
      {"p", R"({"id":" sync ","title":"Sync","headless":true})",
       R"({"data":{"id":"plugin.p.sync","registered":true},"ok":true})"},
      {"p", R"({"id":"plugin.p.sync","title":"Sync","headless":true,"interactive":"none"})",
       R"({"data":{"id":"plugin.p.sync","registered":true},"ok":true})"},
      {"p", R"({"id":"sync","title":"Sync"})", R"({"data":{"registered":false},"ok":true})"},
      {"p", R"({"id":"sync","title":"Sync","headless":true,"interactive":"confirm"})",
       R"({"data":{"registered":false},"ok":true})"},
      {"p", R"({"id":"plugin.q.sync","title":"Sync","headless":true})",
       R"({"error":{"code":"invalid_command","message":"命令 id 必须属于插件 p：plugin.q.sync"},"ok":false})"},
      {"p", R"({"id":"plugin.p.","title":"Sync","headless":true})",
       R"({"error":{"code":"invalid_command","message":"命令 id 必须属于插件 p：plugin.p."},"ok":false})"},
      {"p", R"({"id":"  ","title":"Sync","headless":true})",
       R"({"error":{"code":"invalid_command","message":"命令缺少 id"},"ok":false})"},
      {"p", R"({"id":"a","title":" ","headless":true})",
       R"({"error":{"code":"invalid_command","message":"命令缺少标题：plugin.p.a"},"ok":false})"},
      {"p", R"({"id":"a","title":"A","headless":true,"version":0})",
       R"({"error":{"code":"invalid_command","message":"命令版本不合法：plugin.p.a"},"ok":false})"},
      {"p", R"({"id":"a","title":"A","headless":true,"platforms":["mobile"]})",
       R"({"error":{"code":"invalid_command","message":"命令未声明桌面平台：plugin.p.a"},"ok":false})"},
      {"-p", R"({"id":"a","title":"A","headless":true})",
       R"({"error":{"code":"invalid_command","message":"非法插件 id：-p"},"ok":false})"},
      {"p", R"({"title":"A"})",
       R"({"error":{"code":"invalid_argument","message":"命令描述符不合法：missing field `id` at line 1 column 13"},"ok":false})"},
  };
  // The "-p" case runs while "p" is acting and still gets the invalid id message, so the form of
  // the plugin id is checked before the caller's identity. Column 13 in the last case is the
  // length of its text, where the parser finds the object closed without an id.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.descriptor);
    EXPECT_EQ(host.register_command(c.plugin, c.descriptor), c.answer);
  }
  // The first two cases both end as plugin.p.sync and both are queued: a repeated id is not
  // refused at this stage.
  ASSERT_EQ(pending->descriptors.size(), 2u);
  const auto& queued = pending->descriptors[0];
  EXPECT_EQ(queued.id, "plugin.p.sync");
  // The descriptor named neither platforms nor a version, so these are the defaults filled in on
  // the way to the queue.
  EXPECT_THAT(queued.platforms, ElementsAre(Platform::Desktop, Platform::Mobile));
  EXPECT_EQ(queued.version, 1u);
}

// Registrations are taken only from the plugin that is loading, and only while it loads: any
// other is answered as not registered and queues nothing.
TEST_F(HostFunctionsTest, RegistrationsAreTakenOnlyWhileThePluginLoads) {
  const std::string descriptor = R"({"id":"late","title":"Late","headless":true})";
  const std::string not_registered = R"({"data":{"registered":false},"ok":true})";
  // Opening for "q" takes the place of the opening for "p" made by the fixture. "p" is still the
  // acting plugin, so its call passes the identity check and is answered with registered false,
  // not permission_denied.
  host.open_registrations("q");
  EXPECT_EQ(host.register_command("p", descriptor), not_registered);
  host.close_registrations();
  EXPECT_EQ(host.register_command("p", descriptor), not_registered);
  EXPECT_TRUE(pending->descriptors.empty());
  host.open_registrations("p");
  EXPECT_EQ(host.register_command("p", descriptor),
            R"({"data":{"id":"plugin.p.late","registered":true},"ok":true})");
  EXPECT_EQ(pending->descriptors.size(), 1u);
}

TEST_F(HostFunctionsTest, StateFilesKeepThePluginsTextAndRefuseBadSaves) {
  EXPECT_EQ(host.load_state("p", "data.json"), R"({"data":null,"ok":true})");
  const std::string text = R"({"zeta":1,"alpha":[true,{"b":2,"a":1}]})";
  EXPECT_EQ(host.save_state("p", "data.json", text), R"({"data":null,"ok":true})");
  // The file keeps the text byte for byte, with zeta before alpha. Loading parses it and writes it
  // anew, which is why the next answer has its keys sorted.
  EXPECT_EQ(ledger.read(state_path(ledger.root(), "p", "data.json")), text);
  EXPECT_EQ(host.load_state("p", "data.json"),
            R"({"data":{"alpha":[true,{"a":1,"b":2}],"zeta":1},"ok":true})");

  // Built by appending: a literal prepended to a temporary ("\"" + text) draws a false -Wrestrict
  // warning from GCC 12's optimiser.
  std::string big = "\"";
  // The opening quote, kStateLimit - 1 letters and the closing quote make kStateLimit + 1 bytes.
  // The text is valid JSON, so its size is the only ground for refusal.
  big.append(kStateLimit - 1, 'x').push_back('"');
  struct Case {
    std::string plugin;
    std::string text;
    std::string answer;
  } cases[] = {
      {"p", big,
       R"({"error":{"code":"payload_too_large","message":"插件状态超过 1MB"},"ok":false})"},
      {"p", "{oops",
       R"({"error":{"code":"invalid_argument","message":"插件状态不是合法 JSON"},"ok":false})"},
      {"../x", "1",
       R"({"error":{"code":"invalid_plugin_id","message":"非法插件 id：../x"},"ok":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(host.save_state(c.plugin, "data.json", c.text), c.answer);
  }
  // None of the refused saves may touch what was stored before them.
  EXPECT_EQ(ledger.read(state_path(ledger.root(), "p", "data.json")), text);
  // Text of exactly the limit is stored.
  EXPECT_EQ(host.save_state("p", "settings.json", big.substr(0, big.size() - 2) + "\""),
            R"({"data":null,"ok":true})");

  // A file that exists but does not parse is answered like a missing one, with null data and no
  // error.
  ledger.write(state_path(ledger.root(), "q", "settings.json"), "{broken");
  host.set_acting_plugin("q");
  EXPECT_EQ(host.load_state("q", "settings.json"), R"({"data":null,"ok":true})");

  // A link reads as a missing file: in place of the file, or of the plugin's folder.
  testing::TempDir outside;
  ledger.write(outside.path() / "data.json", R"({"secret":1})");
  std::filesystem::create_directories(ledger.plugins() / "r");
  std::filesystem::create_symlink(outside.path() / "data.json",
                                  state_path(ledger.root(), "r", "data.json"));
  std::filesystem::create_directory_symlink(outside.path(), ledger.plugins() / "s");
  ledger.write(ledger.plugins() / "t" / "data.json", R"({"own":1})");
  // This link points to a folder inside the plugins directory, so being a link is enough to have
  // it ignored, wherever it leads.
  std::filesystem::create_directory_symlink(ledger.plugins() / "t", ledger.plugins() / "u");
  for (const char* id : {"r", "s", "u"}) {
    SCOPED_TRACE(id);
    host.set_acting_plugin(id);
    EXPECT_EQ(host.load_state(id, "data.json"), R"({"data":null,"ok":true})");
  }
  // The control for "u": the same file read through its real folder gives its data, so the null
  // above comes from the link.
  host.set_acting_plugin("t");
  EXPECT_EQ(host.load_state("t", "data.json"), R"({"data":{"own":1},"ok":true})");
  EXPECT_EQ(host.load_state("q/..", "settings.json"),
            R"({"error":{"code":"invalid_plugin_id","message":"非法插件 id：q/.."},"ok":false})");
}

// Levels are written in lower case and an unknown one becomes info; details that do not parse
// become null, and parsed ones are written with sorted keys.
TEST_F(HostFunctionsTest, LogLinesHaveTheirFixedForm) {
  struct Case {
    std::string level;
    std::string details;
    std::string written_level;
    std::string written_details;
  } cases[] = {
      {"warn", R"({"b":1,"a":[2]})", "warn", R"({"a":[2],"b":1})"},
      {"INFO", "null", "info", "null"},
      {"trace", "not json", "info", "null"},
      {"debug", "\"text\"", "debug", "\"text\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host.host_log("p", c.level, "line \"one\"\n", c.details),
              R"({"data":null,"ok":true})");
  }
  auto lines = ledger.log_lines();
  // The message ends in a line break, so equal counts also show that it was escaped and each call
  // wrote one physical line.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    // MatchesRegex must match the whole line, so an extra field or another key order fails here.
    EXPECT_THAT(
        lines[i],
        MatchesRegex(
            R"(\{"details":.*,"level":".*","message":"line \\"one\\"\\n","source":"plugin:p","time":[0-9]+\})"));
    auto value = ledger_core::json::parse(lines[i]);
    ASSERT_TRUE(value);
    EXPECT_EQ((*value)["level"], cases[i].written_level);
    EXPECT_EQ(ledger_core::json::to_text((*value)["details"]), cases[i].written_details);
  }
}

TEST_F(HostFunctionsTest, TheLogIsCutOnlyOnceItIsLargerThanTheLimit) {
  const std::filesystem::path log = ledger.ledger() / "logs" / "app.log";
  ASSERT_TRUE(append_host_log(ledger.root(), "p", "info", "m", "null"));
  // Measured from a real line, its line break included. The sums below rely on later lines having
  // the same length, which holds because plugin, level and details are the same and each message
  // is one letter.
  const std::size_t line = ledger.read(log).size();
  // Fill the file so that the next line ends exactly at the limit: nothing is cut.
  std::string filler(kLogLimit - 2 * line, 'a');
  // One line, the filler and the next line add up to the limit: with a limit of 1000 and lines of
  // 100 it would be 100 + 800 + 100.
  ledger.write(log, ledger.read(log) + filler);
  ASSERT_TRUE(append_host_log(ledger.root(), "p", "info", "m", "null"));
  EXPECT_EQ(std::filesystem::file_size(log), kLogLimit);

  // One more line goes past it: the last 524,288 bytes stay, from a character boundary.
  std::string before = ledger.read(log);
  // A three-byte character straddles the cut point; the next line is as long as the first.
  const std::size_t cut = before.size() + line - kLogKeep;
  // Three bytes replace three, so the size is unchanged. The character takes up cut - 1 to cut +
  // 1, which puts the cut on its second byte.
  before.replace(cut - 1, 3, "\xE4\xB8\x80");
  ledger.write(log, before);
  ASSERT_TRUE(append_host_log(ledger.root(), "p", "info", "n", "null"));
  std::string after = ledger.read(log);
  // Keeping from cut would start inside the character, so its two remaining bytes are dropped as
  // well: the kept text begins at cut + 2 and is two bytes shorter than kLogKeep.
  EXPECT_EQ(after.size(), kLogKeep - 2);
  EXPECT_EQ(after.substr(0, 10), before.substr(cut + 2, 10));
  EXPECT_THAT(ledger.log_lines().back(), HasSubstr(R"("message":"n")"));
}

// Another process appends to the same log through the metadata folder's own line appender, which
// replaces the whole file under the log's lock: only a writer that takes the same lock keeps all
// lines of both.
TEST_F(HostFunctionsTest, TheHostAndAnotherProcessShareTheLogsLock) {
  constexpr int kLines = 150;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on each path, so it never returns into the test framework or
  // runs the destructors of the fixture it copied. The exit codes separate a store that did not
  // open (2) from a failed append (1).
  if (child == 0) {
    auto store = ledger_core::store::LocalStore::create(ledger.root());
    if (!store) ::_exit(2);
    ledger_core::assets::LedgerAssets assets(*store);
    for (int i = 0; i < kLines; ++i) {
      if (!assets.append_line("logs/app.log", "app-" + std::to_string(i))) ::_exit(1);
    }
    ::_exit(0);
  }
  for (int i = 0; i < kLines; ++i)
    ASSERT_TRUE(append_host_log(ledger.root(), "p", "info", "host-" + std::to_string(i), "null"));
  int status = 0;
  // Waiting before the log is read makes sure that the child has written its last line.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  int app = 0;
  int host_lines = 0;
  for (const auto& line : ledger.log_lines()) {
    // The child's lines are plain text and start with app-, while the host's are JSON objects with
    // the text in message, so no line is counted twice.
    if (line.starts_with("app-")) ++app;
    if (line.find("\"message\":\"host-") != std::string::npos) ++host_lines;
  }
  EXPECT_EQ(app, kLines);
  EXPECT_EQ(host_lines, kLines);
}

TEST_F(HostFunctionsTest, HostFactsAndPluginList) {
  testing::EnvGuard env;
  // A missing LANG gives the locale "en", but an empty one, set further down, is passed on as an
  // empty string.
  env.unset("LANG");
  auto info = ledger_core::json::parse(host.host_info("p"));
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["data"], (nlohmann::json{{"appVersion", "0.1.0"},
                                             {"headless", true},
                                             {"ledgerRoot", ledger.root().string()},
                                             {"locale", "en"},
                                             {"platform", "linux"},
                                             {"theme", "light"}}));
  env.set("LANG", "");
  EXPECT_EQ((*ledger_core::json::parse(host.host_info("p")))["data"]["locale"], "");

  ledger.plugin("a", "a", "");
  ledger.plugin("b", "b", "");
  // Loaded and enabled are separate facts: with no plugins.json written, both plugins are listed
  // as disabled, although "a" is marked as loaded.
  host.mark_loaded("a");
  EXPECT_EQ(
      host.plugins_list("p"),
      R"({"data":{"enabled":false,"plugins":[{"enabled":false,"id":"a","loaded":true,"name":"N a","version":"1.0.0"},)"
      R"({"enabled":false,"id":"b","loaded":false,"name":"N b","version":"1.0.0"}]},"ok":true})");
  // The host was built before this file changed and still answers with the new state, so the gate
  // is not fixed at construction. "b" stays off through the disabled list alone.
  ledger.gate(R"({"enabled":true,"disabled":["b"]})");
  auto listed = (*ledger_core::json::parse(host.plugins_list("p")))["data"];
  EXPECT_EQ(listed["plugins"][0]["enabled"], true);
  EXPECT_EQ(listed["plugins"][1]["enabled"], false);
  EXPECT_EQ(host.parser_status("p"), R"({"data":{"active":null,"providers":[]},"ok":true})");
}

}  // namespace
}  // namespace ostrel::headless
