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

  EXPECT_EQ(runtime->visible_to(CommandContext::read_only(Principal::Cli)).size(), 6u);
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
      {"overwriteGlobal", "() => { __cv_dispatch = () => 1; }", "插件异常："},
      {"redefineGlobal",
       "() => { Object.defineProperty(globalThis, '__cv_envelope', {value: 1}); }", "插件异常："},
      {"replaceNative", "() => { globalThis.__cv_bus = () => '{}'; }", "插件异常："},
      {"tamperBuiltins",
       "() => { JSON.stringify = () => 'x'; JSON.parse = () => 1; Error = null;"
       " Promise.prototype.then = function () { return this; }; Object.assign = null;"
       " return 'tampered'; }",
       nullptr},
      {"wrongTypes", "() => __cv_bus(1, {}, null)", "插件异常：argument 1: expected a string"},
      {"missingArgs", "() => __cv_register('hostile')", "插件异常：argument 2: expected a string"},
      {"envelopeJunk", "() => __cv_envelope('{not json')", "插件异常："},
      {"otherPlugin",
       "() => __cv_register('good', "
       "'{\"id\":\"plugin.hostile.x\",\"title\":\"t\",\"headless\":true}')",
       nullptr},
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
  ledger.plugin("hostile", "hostile", plugin_source(handlers));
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
                plugin_source({{"loop", "() => { for (;;) {} }"},
                               {"mark", "() => ctx.data.save('ran')"},
                               {"ok", "() => 'ok'"}}));
  auto runtime = start({.command = 2s, .caller = 1s});
  ASSERT_TRUE(runtime);
  const auto started = std::chrono::steady_clock::now();
  std::thread first([&] {
    auto r = runtime->execute("plugin.p.loop", nullptr, std::nullopt);
    expect_failure(r, "plugin_error", "headless 插件命令超时：plugin.p.loop");
  });
  std::this_thread::sleep_for(100ms);
  // Waits behind the loop longer than its caller's limit: it is answered as timed out and never
  // runs once its turn comes.
  expect_failure(runtime->execute("plugin.p.mark", nullptr, std::nullopt), "plugin_error",
                 "headless 插件命令超时：plugin.p.mark");
  first.join();
  EXPECT_EQ(data(runtime->execute("plugin.p.ok", nullptr, std::nullopt)), "ok");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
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

// A plugin's bus calls are its own, at activation and in its commands, whatever id its script
// hands the native function.
TEST_F(RuntimeTest, BusCallsAreMadeOnBehalfOfThePluginWhoseCodeRuns) {
  ledger.plugin("w", "w",
                plugin_source({{"spoof", "() => __cv_bus('v', 'core.accounts', '{}')"}},
                              "  await ctx.ledger.accounts();"));
  ledger.plugin("v", "v",
                plugin_source({{"own", "() => globalThis.vctx.ledger.diagnostics()"}},
                              "  globalThis.vctx = ctx;"));
  auto runtime = start();
  ASSERT_TRUE(runtime);
  data(runtime->execute("plugin.w.spoof", nullptr, std::nullopt));
  data(runtime->execute("plugin.v.own", nullptr, std::nullopt));
  EXPECT_THAT(callers, ElementsAre("w", "w", "v"));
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
