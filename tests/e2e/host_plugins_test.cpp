// Plugin commands, jobs, the parser provider and the attached interface, over the real host's
// socket; a "ui" client plays the front end.

#include <algorithm>
#include <cstdio>
#include <future>
#include <sstream>

#include "host_harness.h"
#include "ledger_core/engine/parser.h"
#include "ledger_core/store/local_store.h"

namespace tarnwick::e2e {
namespace {

using json = nlohmann::json;

std::string error_text(const json& answer) {
  if (!answer.contains("error") || answer["error"].is_null()) return "none";
  return answer["error"]["code"].get<std::string>() + ": " +
         answer["error"]["message"].get<std::string>();
}

// A descriptor with all twelve keys.
json descriptor(const std::string& name, json overrides = json::object()) {
  json d = {{"id", "plugin.p." + name},
            {"title", "T " + name},
            {"description", ""},
            {"inputSchema", {{"type", "object"}}},
            {"outputSchema", {{"type", "object"}}},
            {"scopes", {"ledger:read"}},
            {"headless", false},
            {"interactive", "none"},
            {"idempotent", false},
            {"longRunning", false},
            {"platforms", {"desktop"}},
            {"version", 1}};
  d.update(overrides);
  return d;
}

// A command response as the front end sends it back.
json response(json r) {
  r["diagnostics"] = json::array();
  r["warnings"] = json::array();
  return r;
}

class PluginHost : public HostSandbox {
 protected:
  // A host for an initialised, loaded ledger.
  void prepare() {
    start();
    auto ui = raw("ui");
    EXPECT_EQ(ui->call(2, "execute",
                       {{"command", "core.init_ledger"},
                        {"input", {{"root", ledger_.string()}, {"day", "2024-01-01"}}}})["ok"],
              true);
    load(*ui);
  }
  void load(RawConn& conn) {
    auto answer = conn.call(3, "execute",
                            {{"command", "core.load"}, {"input", {{"root", ledger_.string()}}}});
    EXPECT_EQ(answer["ok"], true) << answer.dump();
  }
  // The front end's event connection.
  std::unique_ptr<RawConn> attach_ui() {
    auto conn = raw("ui");
    EXPECT_EQ(conn->call(2, "subscribe", nullptr)["ok"], true);
    return conn;
  }
  // One request of the front end on a fresh "ui" connection, as its replies are sent.
  json ui_call(const std::string& method, const json& params) {
    return raw("ui")->call(2, method, params);
  }
  json register_commands(RawConn& ui, const std::string& plugin, const json& commands) {
    return ui.call(next_id_++, "plugin.register_commands",
                   {{"pluginId", plugin}, {"commands", commands}});
  }
  json execute(RawConn& conn, const std::string& command, const json& input = json::object(),
               bool confirmed = false) {
    return conn.call(next_id_++, "execute",
                     {{"command", command}, {"input", input}, {"confirmed", confirmed}});
  }
  // The next event named `name` on a subscribed connection; others are skipped.
  static json next_event(RawConn& conn, const std::string& name,
                         std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      auto line = conn.lines().line(left);
      if (!line) return nullptr;
      auto v = json::parse(*line, nullptr, false);
      if (v.is_object() && v.value("event", "") == name) return v["data"];
    }
  }
  std::vector<json> audit_lines() {
    std::istringstream in(read_file(ledger_ / ".ledger" / "audit.log"));
    std::vector<json> out;
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::uint64_t next_id_ = 10;
};

// ---------------------------------------------------------------------------------------------
// Plugin commands through the interface

TEST_F(PluginHost, RegisteredCommandRunsThroughTheInterfaceWhileCoreReadsGoOn) {
  prepare();
  auto events = attach_ui();
  auto ui = raw("ui");
  EXPECT_EQ(register_commands(*ui, "p", json::array({descriptor("run")}))["data"].dump(),
            R"({"errors":[],"registered":["plugin.p.run"]})");

  auto cli = raw("cli");
  auto pending = std::async(std::launch::async, [&] {
    return cli->call(5, "execute", {{"command", "plugin.p.run"}, {"input", {{"n", 7}}}});
  });
  json invoke = next_event(*events, "plugin.invoke");
  ASSERT_TRUE(invoke.is_object());
  EXPECT_EQ(invoke["command"], "plugin.p.run");
  EXPECT_EQ(invoke["input"], json({{"n", 7}}));
  EXPECT_EQ(invoke["principal"], "cli");
  EXPECT_FALSE(invoke.contains("jobId")) << invoke.dump();
  EXPECT_EQ(invoke.size(), 4u);

  // While the command waits for the interface, other clients are served.
  auto reader = raw("cli");
  std::chrono::microseconds worst{0};
  for (int i = 0; i < 20; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto answer = execute(*reader, i % 2 ? "core.host_status" : "core.accounts");
    worst = std::max(worst, std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - t0));
    ASSERT_EQ(answer["ok"], true) << answer.dump();
  }
  std::printf("core reads while a plugin command waits: worst %.3f ms of 20\n",
              static_cast<double>(worst.count()) / 1000.0);
  EXPECT_LT(worst, 500ms);
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);

  auto accepted =
      ui_call("plugin.result", {{"requestId", invoke["requestId"]},
                                {"response", response({{"ok", true}, {"data", {{"sum", 8}}}})}});
  EXPECT_EQ(accepted["data"], json({{"accepted", true}})) << accepted.dump();
  auto answer = pending.get();
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["data"], json({{"sum", 8}}));
  EXPECT_EQ(error_text(ui_call("plugin.result", {{"requestId", invoke["requestId"]},
                                                 {"response", response({{"ok", true}})}})),
            "invalid_argument: 没有等待中的插件命令");
}

TEST_F(PluginHost, InteractionScopesAndRoutesAreCheckedBeforeTheInterfaceIsAsked) {
  prepare();
  auto events = attach_ui();
  auto ui = raw("ui");
  auto registered =
      register_commands(*ui, "p",
                        json::array({descriptor("ask", {{"interactive", "input"}}),
                                     descriptor("sure", {{"interactive", "confirm"}}),
                                     descriptor("write", {{"scopes", {"ledger:write"}}})}));
  ASSERT_EQ(registered["data"]["errors"], json::array()) << registered.dump();
  auto cli = raw("cli");
  EXPECT_EQ(error_text(execute(*cli, "plugin.p.ask", {{"x", 1}})),
            "requires_interaction: 插件命令需要 UI 交互：plugin.p.ask");
  EXPECT_EQ(error_text(execute(*cli, "plugin.p.sure")),
            "requires_interaction: 插件命令需要 UI 交互：plugin.p.sure");
  EXPECT_EQ(error_text(execute(*cli, "plugin.p.write")),
            "permission_denied: 客户端 cli 缺少 ledger:write 权限");
  EXPECT_EQ(error_text(execute(*cli, "plugin.p.unknown")),
            "command_not_found: 未知命令：plugin.p.unknown");

  // Registered commands are listed for the interface, sorted with the core ones.
  auto caps = ui->call(next_id_++, "capabilities", nullptr);
  std::vector<std::string> ids;
  for (const auto& d : caps["data"]["commands"]) ids.push_back(d["id"]);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  for (const char* id : {"plugin.p.ask", "plugin.p.sure", "plugin.p.write", "core.host_status"})
    EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;

  // Confirmed, the outside client's "confirm" command reaches the interface.
  auto pending =
      std::async(std::launch::async, [&] { return execute(*cli, "plugin.p.sure", {}, true); });
  json invoke = next_event(*events, "plugin.invoke");
  ASSERT_EQ(invoke["command"], "plugin.p.sure");
  ui_call("plugin.result",
          {{"requestId", invoke["requestId"]}, {"response", response({{"ok", true}})}});
  EXPECT_EQ(pending.get()["ok"], true);

  // Unregistered on another connection, the commands stay.
  EXPECT_EQ(raw("ui")->call(2, "plugin.unregister_commands", {{"pluginId", "p"}})["data"],
            json({{"unregistered", true}}));
  EXPECT_EQ(error_text(execute(*cli, "plugin.p.ask")),
            "requires_interaction: 插件命令需要 UI 交互：plugin.p.ask");
  ui->call(next_id_++, "plugin.unregister_commands", {{"pluginId", "p"}});
  EXPECT_EQ(error_text(execute(*cli, "plugin.p.ask")), "command_not_found: 未知命令：plugin.p.ask");
}

TEST_F(PluginHost, TheInterfaceClosingFailsAWaitingCommandAtOnce) {
  prepare();
  auto events = attach_ui();
  register_commands(*raw("ui"), "p", json::array({descriptor("run")}));
  auto cli = raw("cli");
  auto pending = std::async(std::launch::async, [&] { return execute(*cli, "plugin.p.run"); });
  ASSERT_TRUE(next_event(*events, "plugin.invoke").is_object());
  const auto t0 = std::chrono::steady_clock::now();
  events.reset();
  auto answer = pending.get();
  EXPECT_EQ(error_text(answer), "command_unavailable: UI 已断开，插件命令未完成：plugin.p.run");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // The registrations stay until the next subscribe; without an interface the runtime is asked.
  EXPECT_EQ(error_text(execute(*cli, "plugin.p.run")),
            "command_unavailable: headless 插件运行时不可用：plugin.p.run");
}

// A fixed 30 s wait: a test of its own so it runs beside the others.
TEST_F(PluginHost, AnUnansweredCommandFailsAfterThirtySeconds) {
  prepare();
  auto events = attach_ui();
  register_commands(*raw("ui"), "p", json::array({descriptor("run")}));
  auto cli = raw("cli");
  // The answer comes after the harness's usual 10 s, so it is read with a longer wait.
  auto pending = std::async(std::launch::async, [&] {
    cli->send(
        json{{"id", 5}, {"method", "execute"}, {"params", {{"command", "plugin.p.run"}}}}.dump() +
        "\n");
    auto line = cli->lines().line(40s);
    return line ? json::parse(*line) : json();
  });
  json invoke = next_event(*events, "plugin.invoke");
  ASSERT_TRUE(invoke.is_object());
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(pending.wait_for(40s), std::future_status::ready);
  EXPECT_GT(std::chrono::steady_clock::now() - t0, 25s);
  EXPECT_EQ(error_text(pending.get()), "command_unavailable: 插件命令未在 UI 完成：plugin.p.run");
  EXPECT_EQ(error_text(ui_call("plugin.result", {{"requestId", invoke["requestId"]},
                                                 {"response", response({{"ok", true}})}})),
            "invalid_argument: 没有等待中的插件命令");
}

// ---------------------------------------------------------------------------------------------
// Jobs

TEST_F(PluginHost, LongRunningCommandsBecomeJobsWithProgressAndCancel) {
  prepare();
  auto events = attach_ui();
  register_commands(*raw("ui"), "p",
                    json::array({descriptor("slow", {{"longRunning", true}}),
                                 descriptor("broken", {{"longRunning", true}})}));
  auto cli = raw("cli");
  auto watcher = raw("cli");
  watcher->call(2, "subscribe", nullptr);

  auto started = execute(*cli, "plugin.p.slow", {{"k", 1}});
  EXPECT_EQ(started["data"], json({{"jobId", 1}, {"status", "running"}})) << started.dump();
  EXPECT_EQ(next_event(*watcher, "job.started"),
            json({{"command", "plugin.p.slow"}, {"jobId", 1}}));
  json invoke = next_event(*events, "plugin.invoke");
  EXPECT_EQ(invoke["jobId"], 1) << invoke.dump();

  struct Case {
    json progress;
    std::string expect;
  };
  for (const Case& c : {Case{150, "100.0"}, Case{-5, "0.0"}, Case{42.5, "42.5"}}) {
    auto reply = ui_call("job.progress", {{"jobId", 1}, {"progress", c.progress}});
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    json progress = next_event(*watcher, "job.progress");
    EXPECT_EQ(progress["progress"].dump(), c.expect);
    EXPECT_TRUE(progress["message"].is_null());
  }
  const std::string bad = error_text(ui_call("job.progress", {{"jobId", 1}, {"progress", "half"}}));
  EXPECT_TRUE(bad.starts_with("invalid_argument: job 进度参数不合法：")) << bad;
  EXPECT_EQ(error_text(cli->call(next_id_++, "job.progress", {{"jobId", 1}, {"progress", 1}})),
            "permission_denied: 只有 UI 可以上报 job 进度");

  ui_call("plugin.result", {{"requestId", invoke["requestId"]},
                            {"response", response({{"ok", true}, {"data", {{"done", true}}}})}});
  EXPECT_EQ(next_event(*watcher, "job.completed"),
            json({{"error", nullptr}, {"jobId", 1}, {"ok", true}, {"status", "completed"}}));
  auto got = cli->call(next_id_++, "job.get", {{"jobId", 1}});
  EXPECT_EQ(got["data"]["status"], "completed");
  EXPECT_EQ(got["data"]["result"]["data"], json({{"done", true}}));
  EXPECT_EQ(error_text(ui_call("job.progress", {{"jobId", 1}, {"progress", 5}})),
            "job_not_running: job 已结束：completed");
  EXPECT_EQ(error_text(cli->call(next_id_++, "job.get", {{"jobId", 99}})),
            "job_not_found: 未知 job：99");
  EXPECT_EQ(error_text(cli->call(next_id_++, "job.cancel", {{"jobId", 99}})),
            "job_not_found: 未知 job：99");

  // A failing command ends as a failed job with its code.
  EXPECT_EQ(execute(*cli, "plugin.p.broken")["data"]["jobId"], 2);
  invoke = next_event(*events, "plugin.invoke");
  ui_call("plugin.result",
          {{"requestId", invoke["requestId"]},
           {"response",
            response({{"ok", false}, {"error", {{"code", "plugin_error"}, {"message", "x"}}}})}});
  EXPECT_EQ(next_event(*watcher, "job.completed"),
            json({{"error", "plugin_error"}, {"jobId", 2}, {"ok", false}, {"status", "failed"}}));

  // Cancel: one "job.completed"; the late answer is still accepted and changes nothing.
  EXPECT_EQ(execute(*cli, "plugin.p.slow")["data"]["jobId"], 3);
  invoke = next_event(*events, "plugin.invoke");
  EXPECT_EQ(cli->call(next_id_++, "job.cancel", {{"jobId", 3}})["data"],
            json({{"cancelled", true}, {"jobId", 3}, {"status", "cancelled"}}));
  EXPECT_EQ(next_event(*watcher, "job.completed"),
            json({{"cancelled", true}, {"jobId", 3}, {"ok", false}, {"status", "cancelled"}}));
  EXPECT_EQ(ui_call("plugin.result", {{"requestId", invoke["requestId"]},
                                      {"response", response({{"ok", true}})}})["ok"],
            true);
  EXPECT_TRUE(next_event(*watcher, "job.completed", 500ms).is_null());
  EXPECT_EQ(cli->call(next_id_++, "job.get", {{"jobId", 3}})["data"]["result"], nullptr);
  EXPECT_EQ(cli->call(next_id_++, "job.cancel", {{"jobId", 1}})["data"],
            json({{"cancelled", false}, {"jobId", 1}, {"status", "completed"}}));
}

TEST_F(PluginHost, JobRecordsArePrunedToTheLimitOnceFinished) {
  prepare();
  auto events = attach_ui();
  register_commands(*raw("ui"), "p", json::array({descriptor("slow", {{"longRunning", true}})}));
  auto cli = raw("cli");
  std::vector<json> request_ids;
  for (int i = 1; i <= 131; ++i) {
    ASSERT_EQ(execute(*cli, "plugin.p.slow")["data"]["jobId"], i);
    request_ids.push_back(next_event(*events, "plugin.invoke")["requestId"]);
  }
  auto status = [&] { return execute(*cli, "core.host_status")["data"]; };
  EXPECT_EQ(status()["jobsRunning"], 131);
  for (int id : {1, 131})
    EXPECT_EQ(cli->call(next_id_++, "job.get", {{"jobId", id}})["ok"], true) << id;

  auto answerer = raw("ui");
  for (const auto& rid : request_ids)
    answerer->call(next_id_++, "plugin.result",
                   {{"requestId", rid}, {"response", response({{"ok", true}})}});
  for (int i = 0; i < 200 && status()["jobsRunning"] != 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(status()["jobsRunning"], 0);
  EXPECT_EQ(execute(*cli, "plugin.p.slow")["data"]["jobId"], 132);
  for (int id = 1; id <= 4; ++id)
    EXPECT_EQ(error_text(cli->call(next_id_++, "job.get", {{"jobId", id}})),
              "job_not_found: 未知 job：" + std::to_string(id));
  for (int id : {5, 131, 132})
    EXPECT_EQ(cli->call(next_id_++, "job.get", {{"jobId", id}})["ok"], true) << id;
}

// ---------------------------------------------------------------------------------------------
// Headless plugins

class HeadlessHost : public PluginHost {
 protected:
  void add_plugin() {
    fs::create_directories(ledger_ / ".ledger" / "plugins" / "h");
    std::ofstream(ledger_ / ".ledger" / "plugins.json") << R"({"enabled":true})";
    std::ofstream(ledger_ / ".ledger" / "plugins" / "h" / "manifest.json")
        << R"({"id":"h","name":"H","version":"1.0.0","apiVersion":1,"headless":true})";
    std::ofstream(ledger_ / ".ledger" / "plugins" / "h" / "main.js") << R"(
export async function activate(ctx) {
  ctx.commands.register({id: 'stamp', title: 'Stamp', headless: true, scopes: ['ledger:write']},
                        (input) => ({seen: input.n}));
  ctx.commands.register({id: 'look', title: 'Look', headless: true, scopes: ['ledger:read']},
                        () => 'ok');
}
)";
  }
};

TEST_F(HeadlessHost, WithoutAnInterfaceHeadlessCommandsRunAndWritesAreAuditedUnderThePlugin) {
  prepare();
  add_plugin();
  auto ui = raw("ui");  // a "ui" client that never subscribed: no interface is attached
  auto answer = execute(*ui, "plugin.h.stamp", {{"n", 3}});
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["data"], json({{"seen", 3}}));
  auto lines = audit_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["principal"], "plugin:h");
  EXPECT_EQ(lines[0]["command"], "plugin.h.stamp");

  auto cli = raw("cli");
  EXPECT_EQ(execute(*cli, "plugin.h.look")["data"], "ok");
  EXPECT_EQ(error_text(execute(*cli, "plugin.h.stamp")),
            "permission_denied: 客户端 cli 缺少 ledger:write 权限");
  EXPECT_EQ(error_text(execute(*cli, "plugin.h.other")),
            "command_unavailable: 插件命令未声明 headless：plugin.h.other");
  EXPECT_EQ(audit_lines().size(), 1u) << "a read leaves no line";

  auto caps = cli->call(next_id_++, "capabilities", nullptr)["data"]["commands"];
  std::vector<std::string> ids;
  for (const auto& d : caps) ids.push_back(d["id"]);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "plugin.h.look"), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), "plugin.h.stamp"), ids.end());

  // An attached interface takes over: the runtime is not asked.
  auto events = attach_ui();
  EXPECT_EQ(error_text(execute(*cli, "plugin.h.look")),
            "command_not_found: 未知命令：plugin.h.look");
}

// ---------------------------------------------------------------------------------------------
// Parser provider

TEST_F(PluginHost, UnusableParserConfigurationsStartWithNone) {
  for (const char* text : {R"({"provider":""})", R"({"provider":5})", "[]", "{not json",
                           R"({"provider":"plugin.pp.read"})"}) {
    // A fresh ledger folder per case, so each host starts clean.
    std::error_code ec;
    fs::remove_all(ledger_, ec);
    ledger_ = make_temp_dir("ostrel-ledger");
    fs::create_directories(ledger_ / ".ledger");
    std::ofstream(ledger_ / ".ledger" / "parser.json") << text;
    start();
    auto status = raw("ui")->call(2, "parser.status", nullptr);
    const bool named = std::string(text).find("plugin.pp") != std::string::npos;
    EXPECT_EQ(status["data"]["configured"], named ? json("plugin.pp.read") : json()) << text;
    EXPECT_EQ(status["data"]["active"], nullptr) << text;
    host_.reset();
  }
}

class ParserHost : public PluginHost {
 protected:
  // The model of the freshly made ledger, as the front end would answer it: the built-in reader
  // finds nothing in it either.
  json parsed_ledger() {
    auto store = ledger_core::store::LocalStore::create(ledger_);
    EXPECT_TRUE(store.has_value());
    ledger_core::engine::parser::DefaultParser parser;
    auto parsed = parser.parse(**store, ledger_);
    EXPECT_TRUE(parsed.has_value());
    EXPECT_TRUE(parsed->ledger.transactions.empty());
    json accounts = json::array();
    for (const auto& a : parsed->ledger.accounts) {
      accounts.push_back({{"account", a.account},
                          {"currencies", a.currencies},
                          {"metadata", a.metadata},
                          {"date", a.date.to_string()},
                          {"file", a.file},
                          {"line", a.line}});
    }
    return {{"apiVersion", 1},
            {"accounts", accounts},
            {"transactions", json::array()},
            {"balanceAssertions", json::array()},
            {"pads", json::array()},
            {"diagnostics", json::array()}};
  }

  json register_parser(RawConn& ui) {
    return ui.call(
        next_id_++, "parser.register",
        {{"pluginId", "pp"},
         {"provider", {{"id", "plugin.pp.read"}, {"version", "1.0"}, {"apiVersion", 1}}}});
  }
};

TEST_F(ParserHost, EnableChecksTheProviderThenLoadsThroughIt) {
  prepare();
  auto events = attach_ui();
  auto ui = raw("ui");
  EXPECT_EQ(register_parser(*ui)["data"],
            json({{"active", false}, {"errors", json::array()}, {"registered", true}}));

  // A check answered with an error: nothing is chosen.
  auto refused = std::async(std::launch::async, [&] {
    return raw("ui")->call(2, "parser.enable", {{"providerId", "plugin.pp.read"}});
  });
  json check = next_event(*events, "parser.invoke");
  ASSERT_TRUE(check.is_object());
  ui_call("parser.result", {{"requestId", check["requestId"]}, {"error", "cannot read"}});
  EXPECT_EQ(refused.get()["error"]["code"], "parser_failed");
  EXPECT_FALSE(fs::exists(ledger_ / ".ledger" / "parser.json"));

  // Accepted: the check, then the load itself.
  const json model = parsed_ledger();
  auto enabled = std::async(std::launch::async, [&] {
    return raw("ui")->call(2, "parser.enable", {{"providerId", "plugin.pp.read"}});
  });
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 2; ++i) {
    json invoke = next_event(*events, "parser.invoke");
    ASSERT_TRUE(invoke.is_object()) << i;
    ids.push_back(invoke["requestId"]);
    EXPECT_EQ(
        ui_call("parser.result", {{"requestId", invoke["requestId"]}, {"ledger", model}})["ok"],
        true);
  }
  auto status = enabled.get();
  EXPECT_EQ(status["data"]["active"], "plugin.pp.read") << status.dump();
  EXPECT_EQ(status["data"]["configured"], "plugin.pp.read");
  EXPECT_EQ(read_file(ledger_ / ".ledger" / "parser.json"),
            "{\n  \"provider\": \"plugin.pp.read\"\n}\n");
  EXPECT_GT(ids[1], ids[0]);
  EXPECT_GT(ids[0], check["requestId"].get<std::uint64_t>());

  // Off and on again: request ids go on from the same counter.
  auto disabled = ui_call("parser.disable", nullptr);
  EXPECT_EQ(disabled["data"]["configured"], nullptr) << disabled.dump();
  EXPECT_FALSE(fs::exists(ledger_ / ".ledger" / "parser.json"));
  auto again = std::async(std::launch::async, [&] {
    return raw("ui")->call(2, "parser.enable", {{"providerId", "plugin.pp.read"}});
  });
  json next = next_event(*events, "parser.invoke");
  ASSERT_TRUE(next.is_object());
  EXPECT_GT(next["requestId"].get<std::uint64_t>(), ids[1]);
  ui_call("parser.result", {{"requestId", next["requestId"]}, {"ledger", model}});
  next = next_event(*events, "parser.invoke");
  ui_call("parser.result", {{"requestId", next["requestId"]}, {"ledger", model}});
  EXPECT_EQ(again.get()["ok"], true);
}

TEST_F(ParserHost, WaitingParsesFailWhenTheInterfaceIsReplacedOrCloses) {
  prepare();
  struct Case {
    bool replace;
    std::string expect;
  };
  for (const Case& c :
       {Case{true, "UI 事件连接已重建"}, Case{false, "UI 已断开，插件解析器不可用"}}) {
    auto events = attach_ui();
    register_parser(*raw("ui"));  // a subscribe cleared the registry
    auto enabling = std::async(std::launch::async, [&] {
      return raw("ui")->call(2, "parser.enable", {{"providerId", "plugin.pp.read"}});
    });
    ASSERT_TRUE(next_event(*events, "parser.invoke").is_object());
    const auto t0 = std::chrono::steady_clock::now();
    std::unique_ptr<RawConn> second;
    if (c.replace) {
      second = attach_ui();
    } else {
      events.reset();
    }
    auto answer = enabling.get();
    EXPECT_EQ(answer["error"]["code"], "parser_failed") << answer.dump();
    EXPECT_NE(error_text(answer).find(c.expect), std::string::npos) << answer.dump();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
}

}  // namespace
}  // namespace tarnwick::e2e
