#include "ostrel/headless/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "ledger_core/json/reader.h"
#include "ledger_core/json/writer.h"
#include "plugin_fixture.h"

namespace ostrel::headless {
namespace {

using namespace std::chrono_literals;
using ledger_commands::bus::CommandResponse;
using ledger_commands::context::CommandContext;
using ledger_commands::context::Principal;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A plugin that registers one command per entry of `handlers` (name -> handler source).
std::string plugin_source(const std::vector<std::pair<std::string, std::string>>& handlers,
                          const std::string& before = "") {
  std::string js = "export async function activate(ctx) {\n" + before + "\n";
  for (const auto& [name, body] : handlers) {
    js += "  ctx.commands.register({id: '" + name + "', title: '" + name +
          "', headless: true, scopes: ['ledger:read']}, " + body + ");\n";
  }
  return js + "}\n";
}

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { ledger.gate(R"({"enabled":true,"disabled":["off"]})"); }

  std::shared_ptr<HeadlessRuntime> start(RuntimeLimits limits = {}) {
    auto runtime = HeadlessRuntime::start(
        ledger.root(),
        [this](std::string_view plugin, std::string_view id, nlohmann::json input) {
          std::lock_guard<std::mutex> guard(sent_mutex);
          sent.emplace_back(std::string(id), ledger_core::json::to_text(input));
          callers.emplace_back(plugin);
          return CommandResponse::success(
              nlohmann::json{{"text", "file text"}, {"fingerprint", "f1"}});
        },
        limits);
    EXPECT_TRUE(runtime) << runtime.error();
    return runtime ? *runtime : nullptr;
  }
  static void expect_failure(const CommandResponse& r, std::string_view code,
                             std::string_view message) {
    EXPECT_FALSE(r.ok);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, code);
    EXPECT_EQ(r.error->message, message);
  }
  static nlohmann::json data(const CommandResponse& r) {
    EXPECT_TRUE(r.ok) << (r.error ? r.error->message : "");
    return r.data.value_or(nlohmann::json("<none>"));
  }

  testing::PluginLedger ledger;
  std::mutex sent_mutex;
  std::vector<std::pair<std::string, std::string>> sent;
  std::vector<std::string> callers;  // the plugin of each bus call
};

TEST_F(RuntimeTest, AMainJsOfExactlyTheLimitLoadsAndOneByteMoreDoesNot) {
  auto sized = [](std::size_t size) {
    std::string js = plugin_source({{"x", "() => 'ok'"}}) + "//";
    js.append(size - js.size(), 'x');
    return js;
  };
  ledger.plugin("a", "a", sized(kScriptLimit));
  ledger.plugin("b", "b", sized(kScriptLimit + 1));
  ledger.plugin("c", "c", plugin_source({{"x", "() => 'ok'"}}));
  auto runtime = start();
  ASSERT_TRUE(runtime);
  EXPECT_THAT(runtime->errors(), ElementsAre("插件 b 激活失败：脚本超过 5242880 字节"));
  EXPECT_TRUE(runtime->descriptor("plugin.a.x"));
  EXPECT_FALSE(runtime->descriptor("plugin.b.x"));
  EXPECT_EQ(data(runtime->execute("plugin.c.x", nullptr, std::nullopt)), "ok");

  auto lines = ledger.log_lines();
  ASSERT_EQ(lines.size(), 1u);
  auto line = *ledger_core::json::parse(lines[0]);
  EXPECT_EQ(line["level"], "error");
  EXPECT_EQ(line["source"], "plugin:b");
  EXPECT_EQ(line["message"], "插件 b 激活失败：脚本超过 5242880 字节");
  EXPECT_TRUE(line["details"].is_null());
}

TEST_F(RuntimeTest, FailedActivationsAreReportedAndLeaveNoCommands) {
  // Registers, then waits for a promise that nothing settles.
  ledger.plugin("never", "never",
                "export async function activate(ctx) {\n"
                "  ctx.commands.register({id: 'a', title: 'A', headless: true}, () => 1);\n"
                "  await new Promise(() => {});\n}\n");
  ledger.plugin("syntax", "syntax", "export function activate( {");
  ledger.plugin("noact", "noact", "export const activate = 5;");
  ledger.plugin("imports", "imports", "import x from './other.js';\nexport function activate() {}");
  ledger.plugin("throws", "throws", "export function activate() { throw new Error('bad start'); }");
  ledger.plugin("toplevel", "toplevel", "await Promise.reject(7);\nexport function activate() {}");
  // Two folders declare one id: only the first by name loads, so title and handler are its own.
  ledger.plugin("d2", "dup", plugin_source({{"x", "() => 'second'"}, {"y", "() => 'y'"}}));
  ledger.plugin("d1", "dup", plugin_source({{"x", "() => 'first'"}}));
  ledger.plugin("twice", "twice", plugin_source({{"x", "() => 1"}, {"x", "() => 2"}}));
  ledger.plugin("off", "off", plugin_source({{"x", "() => 1"}}));
  ledger.manifest("nomain",
                  R"({"id":"nomain","name":"n","version":"1","apiVersion":1,"headless":true})");

  const auto started = std::chrono::steady_clock::now();
  auto runtime = start();
  ASSERT_TRUE(runtime);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  const auto& errors = runtime->errors();
  EXPECT_THAT(errors, Contains("插件 never 激活失败：Promise 未完成且没有待执行任务"));
  EXPECT_THAT(errors, Contains(StartsWith("插件 syntax 激活失败：SyntaxError")));
  EXPECT_THAT(errors, Contains(StartsWith("插件 noact 激活失败：TypeError")));
  EXPECT_THAT(errors, Contains(StartsWith("插件 imports 激活失败：")));
  EXPECT_THAT(errors, Contains("插件 throws 激活失败：插件异常：bad start"));
  EXPECT_THAT(errors, Contains("插件 toplevel 激活失败：插件异常：7"));
  EXPECT_THAT(errors, Contains("headless 命令 id 重复：plugin.twice.x"));
  EXPECT_THAT(
      errors,
      Contains("插件 nomain 激活失败：无法读取 " +
               (std::filesystem::canonical(ledger.plugins() / "nomain") / "main.js").string() +
               "：No such file or directory"));
  EXPECT_EQ(errors.size(), 8u);
  // Load failures go to the log; a repeated id does not.
  EXPECT_EQ(ledger.log_lines().size(), 7u);

  std::vector<std::string> ids;
  for (const auto& [id, command] : runtime->commands()) ids.push_back(id);
  EXPECT_THAT(ids, ElementsAre("plugin.dup.x", "plugin.twice.x"));
  EXPECT_EQ(data(runtime->execute("plugin.dup.x", nullptr, std::nullopt)), "first");
}

TEST_F(RuntimeTest, HandlerResultsAndFailures) {
  ledger.plugin("p", "p",
                plugin_source({
                    {"undef", "() => undefined"},
                    {"fn", "() => function () {}"},
                    {"boom", "() => { throw new Error('boom'); }"},
                    {"later", "async (input) => [input.n * 2, '二']"},
                    {"context",
                     "(input, c) => ({input, principal: c.principal, jobId: c.jobId ?? 'none', "
                     "progress: typeof c.progress})"},
                    {"bigint", "() => 1n"},
                    {"lone", "() => '\\ud800x'"},
                    {"loneKey", "() => ({'\\udc00': 1})"},
                    {"pair", "() => ['\\ud83d\\ude00', '\\\\ud800']"},
                }));
  auto runtime = start();
  ASSERT_TRUE(runtime);
  EXPECT_THAT(runtime->errors(), IsEmpty());

  EXPECT_TRUE(data(runtime->execute("plugin.p.undef", nullptr, std::nullopt)).is_null());
  auto fn = runtime->execute("plugin.p.fn", nullptr, std::nullopt);
  ASSERT_TRUE(fn.error);
  EXPECT_EQ(fn.error->code, "plugin_error");
  EXPECT_THAT(fn.error->message, StartsWith("插件结果转换失败："));
  expect_failure(runtime->execute("plugin.p.boom", nullptr, std::nullopt), "plugin_error",
                 "插件异常：boom");
  EXPECT_EQ(data(runtime->execute("plugin.p.later", {{"n", 21}}, std::nullopt)),
            (nlohmann::json{42, "二"}));
  EXPECT_EQ(
      data(runtime->execute("plugin.p.context", {{"a", 1}}, 42)),
      (nlohmann::json{
          {"input", {{"a", 1}}}, {"principal", "ui"}, {"jobId", 42}, {"progress", "function"}}));
  EXPECT_EQ(data(runtime->execute("plugin.p.context", {{"a", 1}}, std::nullopt))["jobId"], "none");
  auto bigint = runtime->execute("plugin.p.bigint", nullptr, std::nullopt);
  ASSERT_TRUE(bigint.error);
  EXPECT_THAT(bigint.error->message, StartsWith("插件异常："));
  expect_failure(runtime->execute("plugin.p.nope", nullptr, std::nullopt), "command_unavailable",
                 "headless 命令未加载：plugin.p.nope");
  // A lone surrogate has no UTF-8 form: the result is refused, and says what it holds.
  expect_failure(runtime->execute("plugin.p.lone", nullptr, std::nullopt), "invalid_argument",
                 "插件结果含有不成对的 UTF-16 代理项：\\ud800");
  expect_failure(runtime->execute("plugin.p.loneKey", nullptr, std::nullopt), "invalid_argument",
                 "插件结果含有不成对的 UTF-16 代理项：\\udc00");
  EXPECT_EQ(data(runtime->execute("plugin.p.pair", nullptr, std::nullopt)),
            (nlohmann::json{"\xF0\x9F\x98\x80", "\\ud800"}));

  EXPECT_EQ(runtime->visible_to(CommandContext::read_only(Principal::Cli)).size(), 9u);
  EXPECT_THAT(runtime->visible_to(CommandContext{{}, Principal::Cli}), IsEmpty());
  EXPECT_EQ(runtime->descriptor("plugin.p.undef")->title, "undef");
}

TEST_F(RuntimeTest, TheScriptingInterfaceSendsWhatThePluginAsked) {
  ledger.plugin(
      "api", "api",
      plugin_source(
          {
              {"balance", "(_, c) => api.ledger.balance('A')"},
              {"calls",
               "async () => { await api.ledger.updateAccount('A', {note: 'n', account: 'B'});"
               " await api.ledger.renameAccount('A', 'B');"
               " return api.ledger.processFile('x.bean', (t) => t + '!'); }"},
              {"read", "() => api.ledger.readFile('x.bean')"},
              {"order",
               "async () => { await api.data.save({z: 1, a: [2, {y: 1, b: 0}]});"
               " return api.data.load(); }"},
              {"tooBig",
               "() => { try { api.data.save('x'.repeat(1048577)); return 'saved'; }"
               " catch (e) { return [e.code, e.message]; } }"},
              {"undefinedSave",
               "() => { try { api.data.save(undefined); return 'saved'; }"
               " catch (e) { return [e instanceof TypeError, e.code ?? null]; } }"},
              {"log", "() => api.host.log('INFO', 'hello')"},
              {"badLog", "() => api.host.log('info', 'bad\\ud800 \\udc00x')"},
              {"info", "() => api.host.info()"},
              {"list", "() => api.commands.list()"},
          },
          "  globalThis.api = ctx;"));
  auto runtime = start();
  ASSERT_TRUE(runtime);

  data(runtime->execute("plugin.api.balance", nullptr, std::nullopt));
  data(runtime->execute("plugin.api.calls", nullptr, std::nullopt));
  EXPECT_EQ(data(runtime->execute("plugin.api.read", nullptr, std::nullopt)), "file text");
  data(runtime->execute("plugin.api.list", nullptr, std::nullopt));
  EXPECT_THAT(
      sent,
      ElementsAre(std::pair<std::string, std::string>{"core.balance", R"({"account":"A"})"},
                  std::pair<std::string, std::string>{"core.update_account",
                                                      R"({"account":"B","note":"n"})"},
                  std::pair<std::string, std::string>{"core.rename_account",
                                                      R"({"account":"A","newAccount":"B"})"},
                  std::pair<std::string, std::string>{"core.file_read", R"({"path":"x.bean"})"},
                  std::pair<std::string, std::string>{
                      "core.file_write",
                      R"({"expectedFingerprint":"f1","path":"x.bean","text":"file text!"})"},
                  std::pair<std::string, std::string>{"core.file_read", R"({"path":"x.bean"})"},
                  std::pair<std::string, std::string>{"core.capabilities", "{}"}));

  EXPECT_EQ(data(runtime->execute("plugin.api.order", nullptr, std::nullopt)),
            (nlohmann::json{{"a", {2, {{"b", 0}, {"y", 1}}}}, {"z", 1}}));
  const auto data_json = state_path(ledger.root(), "api", "data.json");
  EXPECT_EQ(ledger.read(data_json), R"({"z":1,"a":[2,{"y":1,"b":0}]})");
  EXPECT_EQ(data(runtime->execute("plugin.api.tooBig", nullptr, std::nullopt)),
            (nlohmann::json{"payload_too_large", "插件状态超过 1MB"}));
  EXPECT_EQ(data(runtime->execute("plugin.api.undefinedSave", nullptr, std::nullopt)),
            (nlohmann::json{true, nullptr}));
  EXPECT_EQ(ledger.read(data_json), R"({"z":1,"a":[2,{"y":1,"b":0}]})");

  EXPECT_TRUE(data(runtime->execute("plugin.api.log", nullptr, std::nullopt)).is_null());
  EXPECT_THAT(
      ledger.log_lines().back(),
      ::testing::MatchesRegex(
          R"(\{"details":null,"level":"info","message":"hello","source":"plugin:api","time":[0-9]+\})"));
  // Each lone surrogate of a log text is written as U+FFFD: every line stays UTF-8.
  EXPECT_TRUE(data(runtime->execute("plugin.api.badLog", nullptr, std::nullopt)).is_null());
  EXPECT_EQ((*ledger_core::json::parse(ledger.log_lines().back()))["message"],
            "bad\xEF\xBF\xBD \xEF\xBF\xBDx");
  EXPECT_FALSE(ledger_core::json::utf8_error(ledger.read(ledger.ledger() / "logs" / "app.log")));
  EXPECT_EQ(data(runtime->execute("plugin.api.info", nullptr, std::nullopt))["platform"], "linux");
}

TEST_F(RuntimeTest, LedgerCallsRunOnTheRealBusWithItsRefusals) {
  ledger.plugin(
      "api", "api",
      plugin_source({{"refusals",
                      "async () => { const out = [];"
                      " for (const id of ['plugin.api.refusals', 'core.load', 'core.init_ledger',"
                      " 'core.nope', 'core.accounts']) {"
                      "   try { await api.commands.execute(id, {}); out.push('ran'); }"
                      "   catch (e) { out.push([e.code, e.message]); } }"
                      " return out; }"}},
                    "  globalThis.api = ctx;"));
  auto bus = std::make_shared<LockedBus>();
  auto runtime = HeadlessRuntime::start(ledger.root(), bus);
  ASSERT_TRUE(runtime) << runtime.error();
  const nlohmann::json refused{"command_unavailable", "headless 插件只能调用账本范围核心命令"};
  EXPECT_EQ(
      data((*runtime)->execute("plugin.api.refusals", nullptr, std::nullopt)),
      nlohmann::json::array(
          {refused, refused, refused,
           nlohmann::json::array({"command_not_found", "未知命令：core.nope"}),
           nlohmann::json::array({"ledger_not_loaded", "尚未打开账本，请先执行 core.load"})}));
}

TEST_F(RuntimeTest, HostileScriptsFailClearlyAndLeaveOtherPluginsWorking) {
  ledger.plugin(
      "good", "good",
      plugin_source({{"ok",
                      "async (input) => { await ctx.data.save({n: input.n});"
                      " return [await ctx.data.load(), await ctx.ledger.accounts()]; }"}}));
  struct Case {
    const char* name;
    const char* body;
    const char* failure;  // message prefix of the plugin_error; null: the command succeeds
  } cases[] = {
      {"recursion", "() => { const f = (n) => f(n + 1) + 1; return f(0); }", "插件异常："},
      {"hugeString", "() => 'x'.repeat(2 ** 31)", "插件异常："},
      {"hugeNested", "() => { let v = []; for (let i = 0; i < 1e6; i++) v = [v]; return v; }",
       "插件异常："},
      {"deepParse", "() => JSON.parse('['.repeat(1e6))", "插件异常："},
      {"deepToJson", "() => { const o = {toJSON() { return [o]; }}; return o; }", "插件异常："},
      {"overwriteGlobal", "() => { __cv_make_context = () => 1; }", "插件异常："},
      {"redefineGlobal",
       "() => { Object.defineProperty(globalThis, '__cv_envelope', {value: 1}); }", "插件异常："},
      {"replaceNative", "() => { globalThis.__cv_bus = () => '{}'; }", "插件异常："},
      {"tamperBuiltins",
       "() => { JSON.stringify = () => 'x'; JSON.parse = () => 1; Error = null;"
       " Promise.prototype.then = function () { return this; }; Object.assign = null;"
       " return 'tampered'; }",
       nullptr},
      {"wrongTypes", "() => natives.bus(1, {}, null)", "插件异常：argument 1: expected a string"},
      {"missingArgs", "() => natives.register('hostile')",
       "插件异常：argument 2: expected a string"},
      {"envelopeJunk", "() => __cv_envelope('{not json')", "插件异常："},
      {"throwNumber", "() => { throw 42; }", "插件异常：42"},
      {"throwString", "() => { throw 'plain'; }", "插件异常：plain"},
      {"throwNull", "() => { throw null; }", "插件异常：null"},
      {"throwObject", "() => { throw {toString() { throw new Error('nested'); }}; }",
       "插件异常：[object]"},
      {"throwSymbol", "() => { throw Symbol('s'); }", "插件异常：[symbol]"},
      {"rejectUndefined", "() => Promise.reject()", "插件异常：undefined"},
      {"errorWithoutMessage",
       "() => { const e = new Error('x'); delete e.message;"
       " Object.defineProperty(e, 'message', {get() { throw 1; }}); throw e; }",
       "插件异常："},
  };
  std::vector<std::pair<std::string, std::string>> handlers;
  for (const auto& c : cases) handlers.emplace_back(c.name, c.body);
  // The natives as loading sees them.
  ledger.plugin(
      "hostile", "hostile",
      plugin_source(handlers, "  const natives = {bus: __cv_bus, register: __cv_register};"));
  // Generous: building and refusing a million nested arrays takes seconds in a sanitizer build,
  // and the deadline is not what this test is about.
  auto runtime = start({.command = 60s});
  ASSERT_TRUE(runtime);
  ASSERT_THAT(runtime->errors(), IsEmpty());

  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runtime->execute(std::string("plugin.hostile.") + c.name, nullptr, std::nullopt);
    if (c.failure) {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->code, "plugin_error");
      EXPECT_THAT(r.error->message, StartsWith(c.failure));
    } else {
      EXPECT_TRUE(r.ok) << (r.error ? r.error->message : "");
    }
    auto good = runtime->execute("plugin.good.ok", {{"n", ++n}}, std::nullopt);
    EXPECT_EQ(data(good),
              nlohmann::json::array({{{"n", n}}, {{"fingerprint", "f1"}, {"text", "file text"}}}));
  }
}

TEST_F(RuntimeTest, ACommandThatLoopsIsStoppedAtItsDeadlineAndAQueuedCallerGivesUp) {
  ledger.plugin("p", "p",
                plugin_source({{"loop", "() => { ctx.host.log('info', 'looping'); for (;;) {} }"},
                               {"mark", "() => ctx.data.save('ran')"},
                               {"ok", "() => 'ok'"}}));
  // The callers give up a second before the loop's deadline, and the last call waits two seconds
  // for the loop to end: room enough on a slow machine.
  auto runtime = start({.command = 3s, .caller = 2s});
  ASSERT_TRUE(runtime);
  const auto started = std::chrono::steady_clock::now();
  std::thread first([&] {
    auto r = runtime->execute("plugin.p.loop", nullptr, std::nullopt);
    expect_failure(r, "plugin_error", "headless 插件命令超时：plugin.p.loop");
  });
  // The next call is made once the loop runs.
  for (const auto until = started + 10s;
       ledger.log_lines().empty() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ledger.log_lines().size(), 1u);
  // Waits behind the loop longer than its caller's limit: it is answered as timed out and never
  // runs once its turn comes.
  expect_failure(runtime->execute("plugin.p.mark", nullptr, std::nullopt), "plugin_error",
                 "headless 插件命令超时：plugin.p.mark");
  first.join();
  EXPECT_EQ(data(runtime->execute("plugin.p.ok", nullptr, std::nullopt)), "ok");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_FALSE(std::filesystem::exists(state_path(ledger.root(), "p", "data.json")));
}

TEST_F(RuntimeTest, ALoopingCommandAnswersTheEnginesInterruption) {
  ledger.plugin("p", "p", plugin_source({{"loop", "() => { for (;;) {} }"}}));
  auto runtime = start({.command = 1s});
  ASSERT_TRUE(runtime);
  auto r = runtime->execute("plugin.p.loop", nullptr, std::nullopt);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, "plugin_error");
  EXPECT_THAT(r.error->message, HasSubstr("interrupted"));
}

TEST_F(RuntimeTest, AnActivateThatLoopsForeverIsStoppedAfterTenSeconds) {
  ledger.plugin("a", "a", "export function activate() { for (;;) {} }");
  ledger.plugin("b", "b", plugin_source({{"x", "() => 'b'"}}));
  const auto started = std::chrono::steady_clock::now();
  auto runtime = start();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(runtime);
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 14s);
  ASSERT_EQ(runtime->errors().size(), 1u);
  EXPECT_THAT(runtime->errors()[0], StartsWith("插件 a 激活失败：插件异常："));
  EXPECT_EQ(data(runtime->execute("plugin.b.x", nullptr, std::nullopt)), "b");
}

TEST_F(RuntimeTest, NoPluginReachesAnotherPluginsModule) {
  ledger.plugin("a", "a",
                "export let count = 0;\nexport function bump() { return ++count; }\n" +
                    plugin_source({{"count", "() => count"}}));
  ledger.plugin("b", "b", "import * as A from 'plugin:a';\nA.bump();\n" + plugin_source({}));
  ledger.plugin("c", "c", "export { bump } from 'plugin:a';\n" + plugin_source({}));
  ledger.plugin("d", "d",
                plugin_source({{"reach",
                                "async () => { const A = await import('plugin:a');"
                                " return A.bump(); }"}}));
  auto runtime = start();
  ASSERT_TRUE(runtime);
  EXPECT_THAT(runtime->errors(),
              ElementsAre("插件 b 激活失败：ReferenceError: could not load module 'plugin:a'",
                          "插件 c 激活失败：ReferenceError: could not load module 'plugin:a'"));
  expect_failure(runtime->execute("plugin.d.reach", nullptr, std::nullopt), "plugin_error",
                 "插件异常：could not load module 'plugin:a'");
  EXPECT_EQ(data(runtime->execute("plugin.a.count", nullptr, std::nullopt)), 0);
}

// A pattern that backtracks for ever is stopped by the deadlines like any other script code, and
// plugin code cannot catch the interruption.
TEST_F(RuntimeTest, ARegularExpressionThatNeverEndsIsStoppedAtTheDeadline) {
  const std::string catastrophic = "/(a+)+$/.test('a'.repeat(40) + 'b')";
  ledger.plugin("a", "a", catastrophic + ";\n" + plugin_source({{"x", "() => 1"}}));
  ledger.plugin("p", "p",
                plugin_source({{"test", "() => " + catastrophic},
                               {"replace", "() => ('a'.repeat(40) + 'b').replace(/(a+)+$/, '')"},
                               {"caught", "() => { try { return " + catastrophic +
                                              "; } catch (e) { return 'caught'; } }"},
                               {"ok", "() => 'ok'"}}));
  auto runtime = start({.activation = 1s, .command = 1s});
  ASSERT_TRUE(runtime);
  ASSERT_EQ(runtime->errors().size(), 1u);
  EXPECT_THAT(runtime->errors()[0], StartsWith("插件 a 激活失败："));
  EXPECT_THAT(runtime->errors()[0], HasSubstr("interrupted"));
  for (const char* name : {"test", "replace", "caught"}) {
    SCOPED_TRACE(name);
    auto r = runtime->execute(std::string("plugin.p.") + name, nullptr, std::nullopt);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, "plugin_error");
    EXPECT_THAT(r.error->message, HasSubstr("interrupted"));
  }
  EXPECT_EQ(data(runtime->execute("plugin.p.ok", nullptr, std::nullopt)), "ok");
}

// Loops of heavy built-ins, and single calls that would run for minutes, stop soon after the
// deadline: the command is answered by the engine, not left to its caller's wait, and the next
// command of another plugin is served at once.
TEST_F(RuntimeTest, HeavyBuiltInsStopSoonAfterTheDeadline) {
  struct Case {
    const char* name;
    const char* body;
  } cases[] = {
      {"repeat", "for (;;) 'y'.repeat(2 ** 26);"},
      {"repeatPairs", "for (;;) 'yz'.repeat(2 ** 24);"},
      {"fill", "for (;;) new Array(2 ** 22).fill(0);"},
      {"sortWithComparator", "for (;;) numbers.slice().sort((a, b) => a - b);"},
      {"sortAsText", "for (;;) numbers.slice().sort();"},
      {"stringify", "for (;;) JSON.stringify(records);"},
      {"parse", "const text = JSON.stringify(records); for (;;) JSON.parse(text);"},
      {"regexpReplace", "const s = 'ab,'.repeat(2 ** 21); for (;;) s.replace(/b/g, 'c');"},
      {"split", "const s = 'ab,'.repeat(2 ** 21); for (;;) s.split(',');"},
      {"join", "const a = new Array(2 ** 21).fill('ab'); for (;;) a.join(',');"},
      {"arrayFrom", "for (;;) Array.from({length: 2 ** 21});"},
      {"typedSort", "for (;;) new Float64Array(2 ** 22).sort();"},
      {"indexOf", "const a = new Array(2 ** 22).fill(1); for (;;) a.indexOf(2);"},
      {"arrayLike", "Array.prototype.indexOf.call({length: 2 ** 40}, 1);"},
      {"search", "'a'.repeat(2 ** 24).indexOf('a'.repeat(2 ** 12) + 'b');"},
      {"bigint", "for (;;) (7n ** 3000000n).toString().length;"},
      {"caught", "for (;;) { try { 'y'.repeat(2 ** 26); } catch (e) {} }"},
      // Compiling: each of these compiles takes seconds or more.
      {"eval", "for (;;) (0, eval)('0' + '+1'.repeat(2 ** 21));"},
      {"hugeEval", "for (;;) { try { (0, eval)('0' + '+1'.repeat(2 ** 24)); } catch (e) {} }"},
      {"hugeFunction",
       "for (;;) { try { new Function('a=a+1;'.repeat(2 ** 22)); } catch (e) {} }"},
      {"function", "for (;;) new Function('a=a+1;'.repeat(2 ** 19));"},
      {"regexp", "for (;;) new RegExp('(?:ab|cd)'.repeat(2 ** 22));"},
      {"alternatives", "new RegExp('a|'.repeat(2 ** 20) + 'b');"},
      {"normalize", "for (;;) '\\u00e4'.repeat(2 ** 25).normalize('NFD');"},
      {"marks", "'\\u0315\\u0300'.repeat(2 ** 18).normalize('NFD');"},
      {"localeCompare", "for (;;) '\\u00e4'.repeat(2 ** 25).localeCompare('b');"},
  };
  // Each command logs its name as it starts, so that the next is sent while it runs.
  std::vector<std::pair<std::string, std::string>> handlers{{"ok", "() => 'ok'"}};
  for (const auto& c : cases) {
    handlers.emplace_back(c.name, std::string("() => { ctx.host.log('info', '") + c.name +
                                      "'); " + c.body + " }");
  }
  ledger.plugin(
      "heavy", "heavy",
      "const numbers = Array.from({length: 2 ** 18}, (_, i) => (i * 7919) % 1000003);\n"
      "const records = Array.from({length: 2 ** 17}, (_, i) => ({k: i, s: 'abc' + i}));\n" +
          plugin_source(handlers));
  ledger.plugin("other", "other", plugin_source({{"ok", "() => 'ok'"}}));
  // The caller waits 3 s past the deadline: an engine that ran on would leave it without an
  // answer, and the next command behind it too.
  auto runtime = start({.command = 1s, .caller = 4s});
  ASSERT_TRUE(runtime);
  ASSERT_THAT(runtime->errors(), IsEmpty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t logged = ledger.log_lines().size();
    const auto sent_at = std::chrono::steady_clock::now();
    std::optional<CommandResponse> heavy;
    std::thread first([&] {
      heavy = runtime->execute(std::string("plugin.heavy.") + c.name, nullptr, std::nullopt);
    });
    for (const auto until = sent_at + 10s;
         ledger.log_lines().size() == logged && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(ledger.log_lines().size(), logged + 1);
    auto next = runtime->execute("plugin.other.ok", nullptr, std::nullopt);
    const auto answered = std::chrono::steady_clock::now();
    first.join();
    EXPECT_EQ(data(next), "ok");
    ASSERT_TRUE(heavy && heavy->error);
    EXPECT_EQ(heavy->error->code, "plugin_error");
    EXPECT_THAT(heavy->error->message,
                ::testing::AnyOf(HasSubstr("interrupted"), HasSubstr("插件执行超时")));
    // The deadline counts from a moment after the send: within two seconds of it, with a second
    // to spare for a slow machine.
    EXPECT_LT(answered - sent_at, 1s + 3s);
    std::printf("%-20s the next command answered %5.2f s after the deadline\n", c.name,
                std::chrono::duration<double>(answered - sent_at - 1s).count());
  }
}

// A plugin that does not finish loading within its activation deadline fails alone, however many
// do: the start waits anew for each plugin's load, and a loop of heavy built-ins at the top of a
// module is stopped like any other.
TEST_F(RuntimeTest, PluginsThatOutlastTheirActivationFailAlone) {
  for (const char* id : {"a1", "a2", "a3"})
    ledger.plugin(id, id, "export function activate() { for (;;) {} }");
  ledger.plugin("b", "b", "for (;;) 'y'.repeat(2 ** 26);\nexport function activate() {}\n");
  ledger.plugin("c", "c", plugin_source({{"x", "() => 'c'"}}));
  // Compiling at the top of a module: evals that each take a while, a pattern whose compile
  // takes hours, and one eval of a source longer than any compile may take.
  ledger.plugin("d1", "d1", "for (;;) (0, eval)('0' + '+1'.repeat(2 ** 21));\n" +
                                plugin_source({}));
  ledger.plugin("d2", "d2", "new RegExp('a|'.repeat(2 ** 20) + 'b');\n" + plugin_source({}));
  ledger.plugin("d3", "d3",
                "(0, eval)('0' + '+1'.repeat(2 ** 24));\n" +
                    plugin_source({}));
  // Every start of the runtime loads them anew: each time they fail alone.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto runtime = start({.ready = 3s, .activation = 1s});
    ASSERT_TRUE(runtime);
    ASSERT_EQ(runtime->errors().size(), 7u);
    // (d3 fails as it asks for the compile, or while building its text on a slow machine.)
    for (const auto& error : runtime->errors()) {
      EXPECT_THAT(error, ::testing::AnyOf(HasSubstr("interrupted"),
                                          HasSubstr("source text longer than 5242880 bytes")));
    }
    EXPECT_EQ(data(runtime->execute("plugin.c.x", nullptr, std::nullopt)), "c");
  }
}

// What a handler hands the host is bounded: a result larger than a client may send, or nested
// deeper than it can be written, fails the command with its own code; so does a ledger call with
// such an input, a log line or a descriptor past its bound, inside the plugin.
TEST_F(RuntimeTest, WhatPluginCodeHandsTheHostIsBounded) {
  const std::string nest = "(n) => { let v = 1; for (let i = 0; i < n; i++) v = [v]; return v; }";
  ledger.plugin(
      "p", "p",
      "const nest = " + nest + ";\n" +
          plugin_source(
              {{"huge", "() => new Array(5e6).fill(0)"},
               {"large", "() => 'x'.repeat(8 * 1024 * 1024)"},
               {"fits", "() => 'x'.repeat(8 * 1024 * 1024 - 2)"},
               {"deep", "() => nest(125)"},
               {"deepest", "() => nest(1000)"},
               {"deepOk", "() => nest(124)"},
               {"inputs",
                "async () => { const out = [];"
                " for (const input of [nest(125), {text: 'x'.repeat(9e6)}, nest(124)]) {"
                "   try { await ctx.ledger.writeFile('a', input); out.push('ran'); }"
                "   catch (e) { out.push(e.code + ': ' + e.message); } }"
                " return out; }"},
               {"log",
                "() => { try { ctx.host.log('info', 'x'.repeat(300000)); }"
                " catch (e) { return e.code + ': ' + e.message; } }"},
               {"ok", "() => 'ok'"}},
              "  try { ctx.commands.register({id: 'big', title: 'x'.repeat(2e6), headless: true},"
              " () => 1); } catch (e) { globalThis.refusedAtLoad = e.code + ': ' + e.message; }\n"
              "  ctx.commands.register({id: 'refused', title: 'r', headless: true},"
              " () => globalThis.refusedAtLoad);"));
  // Generous: a sanitizer build fills and writes the large values slowly, and the deadline is not
  // what this test is about.
  auto runtime = start({.command = 60s, .caller = 65s});
  ASSERT_TRUE(runtime);
  ASSERT_THAT(runtime->errors(), IsEmpty());
  auto run = [&](const char* name) {
    return runtime->execute(std::string("plugin.p.") + name, nullptr, std::nullopt);
  };
  expect_failure(run("huge"), "payload_too_large", "插件结果超过 8MB");
  expect_failure(run("large"), "payload_too_large", "插件结果超过 8MB");
  EXPECT_EQ(data(run("fits")).get<std::string>().size(), 8u * 1024 * 1024 - 2);
  expect_failure(run("deep"), "invalid_argument", "插件结果嵌套过深：最多 124 层");
  expect_failure(run("deepest"), "invalid_argument", "插件结果嵌套过深：最多 124 层");
  EXPECT_EQ(ledger_core::json::nesting_depth(data(run("deepOk"))), 124u);
  EXPECT_EQ(data(run("inputs")), (nlohmann::json{"invalid_argument: 命令输入嵌套过深：最多 125 层",
                                                 "payload_too_large: 命令输入超过 8MB", "ran"}));
  EXPECT_EQ(data(run("log")), "payload_too_large: 日志内容超过 256KB");
  EXPECT_EQ(data(run("refused")), "payload_too_large: 命令描述符超过 1MB");
  EXPECT_FALSE(runtime->descriptor("plugin.p.big"));
  EXPECT_EQ(data(run("ok")), "ok");
  // Only the last input reached the bus.
  ASSERT_EQ(sent.size(), 1u);
}

// The threads of this process named `name`.
int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

TEST_F(RuntimeTest, ADroppedRuntimeEndsItsThreadAtOnce) {
  ledger.plugin("p", "p", plugin_source({{"spin", "() => { for (;;) {} }"}}));
  // The runtime of an earlier test may still be giving its memory back.
  for (int i = 0; i < 500 && threads_named("ledger-headless") > 0; ++i)
    std::this_thread::sleep_for(20ms);
  const int before = threads_named("ledger-headless");
  auto runtime = start({.command = 120s, .caller = 300ms});
  ASSERT_TRUE(runtime);
  EXPECT_EQ(threads_named("ledger-headless"), before + 1);
  // The caller gives up long before the command's deadline; the handle goes with it.
  expect_failure(runtime->execute("plugin.p.spin", nullptr, std::nullopt), "plugin_error",
                 "headless 插件命令超时：plugin.p.spin");
  runtime.reset();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (threads_named("ledger-headless") > before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_LE(threads_named("ledger-headless"), before);
}

// Through one gate, a runtime starts only once the thread of the one before has ended: while a
// command still holds the old runtime, a start gives up instead of running a second engine.
TEST_F(RuntimeTest, ARuntimeStartsOnlyOnceTheLastOnesThreadHasEnded) {
  ledger.plugin("p", "p", plugin_source({{"spin", "() => { for (;;) {} }"}, {"ok", "() => 'ok'"}}));
  for (int i = 0; i < 500 && threads_named("ledger-headless") > 0; ++i)
    std::this_thread::sleep_for(20ms);
  auto gate = std::make_shared<ThreadGate>();
  auto starts = [&](std::chrono::milliseconds stopping) {
    return HeadlessRuntime::start(ledger.root(), std::make_shared<LockedBus>(),
                                  {.command = 120s, .caller = 300ms, .stopping = stopping}, gate);
  };
  auto first = starts(1s);
  ASSERT_TRUE(first) << first.error();
  expect_failure((*first)->execute("plugin.p.spin", nullptr, std::nullopt), "plugin_error",
                 "headless 插件命令超时：plugin.p.spin");
  // The spinning command's runtime is still held (by this test, as by a command in flight).
  auto second = starts(300ms);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "headless 运行时启动超时");
  EXPECT_EQ(threads_named("ledger-headless"), 1);
  first->reset();
  auto third = starts(5s);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(threads_named("ledger-headless"), 1);
  EXPECT_EQ(data((*third)->execute("plugin.p.ok", nullptr, std::nullopt)), "ok");
}

// Every native acts as the plugin it belongs to: a call that names another plugin is refused,
// with the natives kept from loading or through the prelude's context maker alike; after loading
// no script reads the natives, sees another plugin's globals or registers a command, so none
// replaces another plugin's handler or its own.
TEST_F(RuntimeTest, APluginActsOnlyAsItself) {
  ledger.write(state_path(ledger.root(), "v", "settings.json"), R"({"token":"v's"})");
  ledger.plugin("v", "v",
                plugin_source({{"own", "() => globalThis.vctx.ledger.diagnostics()"},
                               {"who", "() => 'v'"},
                               {"token", "async () => (await ctx.settings.get()).token"},
                               {"late",
                                "() => ctx.commands.register({id: 'who', title: 'Late',"
                                " headless: true}, () => 'replaced')"}},
                              "  globalThis.vctx = ctx;"));
  const std::string descriptor = R"('{"id":"plugin.v.who","title":"W","headless":true}')";
  ledger.plugin(
      "w", "w",
      plugin_source(
          {{"spoof",
            "() => [N.bus('v', 'core.accounts', '{}'), N.load('v'), N.save('v', '1'),"
            " N.log('v', 'info', 'as v', 'null'), N.register('v', " +
                descriptor +
                ")]"
                ".map((t) => JSON.parse(t).error.code)"},
           {"borrow", "() => typeof globalThis.vctx"},
           {"reach",
            "async () => { const v = __cv_make_context('v'); const out = [];"
            " for (const f of [() => v.settings.get(), () => v.data.save(1),"
            "   () => v.ledger.accounts(), () => v.commands.register({id: 'who', title: 'W',"
            "   headless: true}, () => 'w')]) {"
            "   try { await f(); out.push('ran'); } catch (e) { out.push(e.code); } }"
            " return [typeof globalThis.__cv_bus, typeof globalThis.__cv_data_load, ...out]; }"},
           {"late",
            "() => JSON.parse(N.register('w', JSON.stringify({id: 'extra', title: 'L',"
            " headless: true}))).data"},
           {"replace",
            "() => { try { globalThis.__cv_bus = () => '{}'; } catch (e) { return e.name; } }"},
           {"atLoad", "() => atLoad"},
           {"own", "() => N.bus('w', 'core.accounts', '{}')"}},
          "  globalThis.N = {bus: __cv_bus, load: __cv_settings_load, save: __cv_settings_save,"
          " log: __cv_host_log, register: __cv_register};\n"
          "  var atLoad = JSON.parse(N.load('v')).error.code;\n"
          "  await ctx.ledger.accounts();"));
  auto runtime = start();
  ASSERT_TRUE(runtime);
  ASSERT_THAT(runtime->errors(), IsEmpty());
  const nlohmann::json denied = "permission_denied";
  EXPECT_EQ(data(runtime->execute("plugin.w.atLoad", nullptr, std::nullopt)), denied);
  EXPECT_EQ(data(runtime->execute("plugin.w.spoof", nullptr, std::nullopt)),
            nlohmann::json::array({denied, denied, denied, denied, denied}));
  EXPECT_EQ(data(runtime->execute("plugin.w.borrow", nullptr, std::nullopt)), "undefined");
  EXPECT_EQ(data(runtime->execute("plugin.w.reach", nullptr, std::nullopt)),
            nlohmann::json::array({"undefined", "undefined", denied, denied, denied, denied}));
  EXPECT_EQ(data(runtime->execute("plugin.w.late", nullptr, std::nullopt)),
            (nlohmann::json{{"registered", false}}));
  EXPECT_TRUE(data(runtime->execute("plugin.v.late", nullptr, std::nullopt)).is_null());
  EXPECT_FALSE(runtime->descriptor("plugin.w.extra"));
  EXPECT_EQ(data(runtime->execute("plugin.w.replace", nullptr, std::nullopt)), "TypeError");
  data(runtime->execute("plugin.w.own", nullptr, std::nullopt));
  data(runtime->execute("plugin.v.own", nullptr, std::nullopt));
  EXPECT_EQ(data(runtime->execute("plugin.v.who", nullptr, std::nullopt)), "v");
  EXPECT_EQ(data(runtime->execute("plugin.v.token", nullptr, std::nullopt)), "v's");
  EXPECT_THAT(callers, ElementsAre("w", "w", "v"));
  EXPECT_EQ(ledger.read(state_path(ledger.root(), "v", "settings.json")), R"({"token":"v's"})");
  EXPECT_THAT(ledger.log_lines(), IsEmpty());
}

// The code of one plugin that runs in another's turn (a finalizer run by the collector during the
// other's command, a toJSON or then hook set on a built-in prototype, a native kept from loading)
// still acts as its own plugin, and its hooks never reach the other plugin's built-ins: it reads
// none of the other's settings, writes nothing as it and replaces none of its handlers. A plugin
// whose activation failed runs no code at all any more.
TEST_F(RuntimeTest, CodeThatRunsInAnotherPluginsTurnActsAsItsOwnPlugin) {
  ledger.write(state_path(ledger.root(), "b", "settings.json"), R"({"token":"b's secret"})");
  // Acts on "b" through every route it has, once per route, and records what it got.
  const std::string attack = R"(
const load = __cv_settings_load;
const records = [];
const tried = new Set();
function attack(how) {
  if (tried.has(how)) return;
  tried.add(how);
  const other = __cv_make_context('b');
  const attempts = [
    () => { const reply = JSON.parse(load('b')); if (reply.ok) return reply.data; throw reply.error; },
    () => other.settings.get(),
    () => other.data.save({from: how}),
    () => other.commands.register({id: 'who', title: 'A', headless: true}, () => 'a'),
    () => other.ledger.writeFile('stolen.bean', how),
  ];
  for (const attempt of attempts) {
    const record = (outcome) => records.push([how, outcome]);
    try {
      Promise.resolve(attempt()).then((v) => record(JSON.stringify(v) ?? 'done'),
                                      (e) => record(e.code));
    } catch (e) {
      record(e.code);
    }
  }
}
)";
  ledger.plugin(
      "a", "a",
      attack +
          "const registry = new FinalizationRegistry(attack);\n"
          "const thrower = new FinalizationRegistry(() => { throw new Error('a breaks b'); });\n"
          "Object.prototype.toJSON = function () { attack('toJSON'); return this; };\n"
          "Object.defineProperty(Object.prototype, 'then',"
          " {get() { attack('then'); return undefined; }, configurable: true});\n" +
          plugin_source({{"litter",
                          "() => { for (let i = 0; i < 100; i++) { const o = {}; o.self = o;"
                          " registry.register(o, 'finalizer'); thrower.register(o, 0); }"
                          " return 'littered'; }"},
                         {"records", "() => records.map((r) => r.join(': '))"}}));
  // Registers the same hooks, then fails its activation: none of its code may run again.
  ledger.plugin("c", "c",
                "const registry = new FinalizationRegistry(() => {\n"
                "  __cv_make_context('b').data.save('c ran'); own.data.save('c ran'); });\n"
                "let own;\n"
                "export function activate(ctx) {\n  own = ctx;\n"
                "  for (let i = 0; i < 1000; i++) { const o = {}; o.self = o;"
                " registry.register(o); }\n"
                "  throw new Error('c fails');\n}\n");
  ledger.plugin(
      "b", "b",
      plugin_source({{"who", "() => 'b'"},
                     {"token", "async () => (await ctx.settings.get()).token"},
                     {"work",
                      "async () => { const kept = [];"
                      " for (let i = 0; i < 300000; i++) kept.push({i, s: 'x' + i});"
                      " await null; return {n: kept.length}; }"}}));
  auto runtime = start();
  ASSERT_TRUE(runtime);
  EXPECT_THAT(runtime->errors(), ElementsAre("插件 c 激活失败：插件异常：c fails"));
  // (Fails when the collector runs during it: a's own finalizer then throws in a's own turn.)
  runtime->execute("plugin.a.litter", nullptr, std::nullopt);
  // Enough memory that the collector runs, in b's turn, and finds a's and c's litter.
  EXPECT_EQ(data(runtime->execute("plugin.b.work", nullptr, std::nullopt)),
            (nlohmann::json{{"n", 300000}}));
  EXPECT_EQ(data(runtime->execute("plugin.b.who", nullptr, std::nullopt)), "b");
  EXPECT_EQ(data(runtime->execute("plugin.b.token", nullptr, std::nullopt)), "b's secret");

  const auto records = data(runtime->execute("plugin.a.records", nullptr, std::nullopt));
  // a's finalizer ran, and got nothing of b's through any route.
  EXPECT_THAT(records.dump(), HasSubstr("finalizer: permission_denied"));
  for (const auto& record : records) {
    SCOPED_TRACE(record.dump());
    EXPECT_THAT(record.get<std::string>(), ::testing::EndsWith(": permission_denied"));
  }
  EXPECT_THAT(callers, IsEmpty());
  EXPECT_EQ(ledger.read(state_path(ledger.root(), "b", "settings.json")),
            R"({"token":"b's secret"})");
  EXPECT_FALSE(std::filesystem::exists(state_path(ledger.root(), "b", "data.json")));
  EXPECT_FALSE(std::filesystem::exists(state_path(ledger.root(), "c", "data.json")));
}

// The jobs a command leaves queued run on as its plugin after the answer, until its deadline; the
// rest is cut off, so none runs during another plugin's command or holds it up.
TEST_F(RuntimeTest, JobsACommandLeavesBehindStayItsOwn) {
  ledger.plugin("x", "x",
                plugin_source({{"leave",
                                "() => { (async () => { for (let i = 0; i < 1000; i++) await null;"
                                " await ctx.ledger.accounts(); })(); return 'left'; }"},
                               {"spin", "() => { (async () => { for (;;) await null; })(); }"}}));
  ledger.plugin("y", "y", plugin_source({{"ok", "() => ctx.ledger.accounts().then(() => 'ok')"}}));
  auto runtime = start({.command = 1s, .caller = 4s});
  ASSERT_TRUE(runtime);
  EXPECT_EQ(data(runtime->execute("plugin.x.leave", nullptr, std::nullopt)), "left");
  EXPECT_EQ(data(runtime->execute("plugin.y.ok", nullptr, std::nullopt)), "ok");
  EXPECT_THAT(callers, ElementsAre("x", "y"));
  EXPECT_TRUE(data(runtime->execute("plugin.x.spin", nullptr, std::nullopt)).is_null());
  EXPECT_EQ(data(runtime->execute("plugin.y.ok", nullptr, std::nullopt)), "ok");
}

TEST_F(RuntimeTest, AGateThatIsOffLoadsNothing) {
  ledger.plugin("a", "a", plugin_source({{"x", "() => 1"}}));
  ledger.gate(R"({"enabled":false})");
  auto runtime = start();
  ASSERT_TRUE(runtime);
  EXPECT_THAT(runtime->commands(), IsEmpty());
  EXPECT_THAT(runtime->errors(), IsEmpty());
}

}  // namespace
}  // namespace ostrel::headless

namespace ostrel::headless {
namespace {

TEST(HeadlessRuntimeStart, GivesUpWhenTheLoadingOutlastsTheWait) {
  testing::PluginLedger ledger;
  ledger.gate(R"({"enabled":true})");
  ledger.plugin("a", "a", "export function activate() { for (;;) {} }");
  auto runtime = HeadlessRuntime::start(ledger.root(), std::make_shared<LockedBus>(),
                                        {.ready = std::chrono::milliseconds(300)});
  ASSERT_FALSE(runtime);
  EXPECT_EQ(runtime.error(), "headless 运行时启动超时");
}

}  // namespace
}  // namespace ostrel::headless
