// Plugin commands, jobs, the parser provider and the attached interface, over the real host's
// socket; a "ui" client plays the front end.

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <future>
#include <sstream>

#include "host_harness.h"
#include "ledger_core/engine/parser.h"
#include "ledger_core/store/local_store.h"
#include "ledger_core/unicode.h"

namespace tarnwick::e2e {
namespace {

using json = nlohmann::json;

std::string error_text(const json& answer) {
  if (!answer.contains("error") || answer["error"].is_null()) return "none";
  return answer["error"]["code"].get<std::string>() + ": " +
         answer["error"]["message"].get<std::string>();
}

// A plugin command the engine stopped at its deadline: a plugin failure that says it was
// interrupted, or that its time ran out.
::testing::AssertionResult stopped_at_deadline(const json& answer) {
  const std::string text = error_text(answer);
  if (text.starts_with("plugin_error: ") && (text.find("interrupted") != std::string::npos ||
                                             text.find("插件执行超时") != std::string::npos))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << answer.dump();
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
  void prepare(const std::vector<std::string>& env = {}) {
    start(env);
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
    json v = conn.next_where([&](const json& e) { return e.value("event", "") == name; }, timeout);
    return v.is_null() ? v : v["data"];
  }

  std::vector<json> audit_lines() {
    std::istringstream in(read_file(ledger_ / ".ledger" / "audit.log"));
    std::vector<json> out;
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // The host's threads, as the system counts them.
  int host_threads() {
    std::ifstream status("/proc/" + std::to_string(host_->pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
  }
  // Polls `done` until it holds or `limit` has passed.
  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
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
  // Far less than the interface's own wait of 30 s, with room for a slow, busy machine.
  EXPECT_LT(worst, 5s);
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

// Requests waiting for the user or the interface are entries in a table, not threads: hundreds
// of outside writes waiting for approval and plugin commands waiting for the interface leave
// the host with a handful of threads, and all of them end at once when the interface leaves.
TEST_F(PluginHost, WaitsForTheInterfaceHoldNoThreads) {
  constexpr int kCrowd = 600;
  if (!raise_descriptor_limit(3 * kCrowd)) GTEST_SKIP() << "too few descriptors for the crowd";
  prepare();
  auto events = attach_ui();
  register_commands(*raw("ui"), "p", json::array({descriptor("run")}));
  const json entry = entry_input("Assets:Bank", "Expenses:Food");
  std::vector<std::unique_ptr<RawConn>> crowd;
  for (int i = 0; i < kCrowd; ++i) {
    crowd.push_back(raw("cli"));
    const json params = i % 2 == 0 ? json{{"command", "core.add_entry"}, {"input", entry}}
                                   : json{{"command", "plugin.p.run"}, {"input", {{"n", i}}}};
    ASSERT_TRUE(crowd.back()->send(
        json{{"id", 7}, {"method", "execute"}, {"params", params}}.dump() + "\n"));
  }
  int approvals = 0, invokes = 0;
  while (approvals + invokes < kCrowd) {
    auto line = events->lines().line();
    ASSERT_TRUE(line) << approvals << " approvals and " << invokes << " commands asked for";
    const auto event = json::parse(*line, nullptr, false).value("event", "");
    approvals += event == "approval.request";
    invokes += event == "plugin.invoke";
  }
  EXPECT_EQ(approvals, kCrowd / 2);
  EXPECT_EQ(invokes, kCrowd / 2);
  // A burst of requests may have started a few workers; they go once idle, while the waits
  // (20 and 30 s) go on.
  EXPECT_TRUE(eventually([&] { return host_threads() < 24; })) << host_threads() << " threads";
  const int waiting = host_threads();
  std::printf("host threads with %d requests waiting for the interface: %d\n", kCrowd, waiting);

  // The interface leaves: every wait ends now, each request with its answer.
  events.reset();
  for (int i = 0; i < kCrowd; ++i) {
    SCOPED_TRACE(i);
    auto line = crowd[i]->lines().line(10s);
    ASSERT_TRUE(line);
    EXPECT_EQ(error_text(json::parse(*line)),
              i % 2 == 0 ? "confirmation_required: 写操作需要 --yes 或 UI 审批"
                         : "command_unavailable: UI 已断开，插件命令未完成：plugin.p.run");
  }
  EXPECT_TRUE(eventually([&] { return host_threads() <= waiting; })) << host_threads();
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
// Headless plugins reach only what they are given

class PluginReach : public PluginHost {
 protected:
  // A plugin folder in ".ledger/plugins" (or, with `into`, anywhere).
  void plugin(const std::string& folder, const std::string& id, const std::string& main_js,
              const std::string& title = "", std::optional<fs::path> into = std::nullopt) {
    const fs::path dir = into ? *into / folder : ledger_ / ".ledger" / "plugins" / folder;
    fs::create_directories(dir);
    std::ofstream(dir / "manifest.json") << json{
        {"id", id},
        {"name", title.empty() ? "N " + id : title},
        {"version", "1.0.0"},
        {"apiVersion", 1},
        {"headless", true}}.dump();
    if (!main_js.empty()) std::ofstream(dir / "main.js") << main_js;
  }
  void gate(const std::string& text) {
    fs::create_directories(ledger_ / ".ledger");
    std::ofstream(ledger_ / ".ledger" / "plugins.json") << text;
  }
  // An outside client that named `scopes` in its hello.
  std::unique_ptr<RawConn> outside(const std::string& client, const json& scopes) {
    auto conn = std::make_unique<RawConn>(socket());
    auto answer =
        conn->call(1, "hello", {{"token", token()}, {"client", client}, {"scopes", scopes}});
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return conn;
  }
  // The answer of a command that may take the engine's full 30 s.
  json execute_slow(RawConn& conn, const std::string& command) {
    const std::uint64_t id = next_id_++;
    conn.send(json{{"id", id}, {"method", "execute"}, {"params", {{"command", command}}}}.dump() +
              "\n");
    for (;;) {
      auto line = conn.lines().line(45s);
      if (!line) return nullptr;
      auto v = json::parse(*line, nullptr, false);
      if (v.is_object() && v.value("id", std::uint64_t{0}) == id) return v;
    }
  }
  // The host's threads named "ledger-headless".
  int headless_threads() {
    int n = 0;
    const fs::path tasks = fs::path("/proc") / std::to_string(host_->pid()) / "task";
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      if (std::getline(comm, name) && name == "ledger-headless") ++n;
    }
    return n;
  }
  std::string app_log() { return read_file(ledger_ / ".ledger" / "logs" / "app.log"); }
  // The audit trail as (command, principal, code).
  std::vector<std::vector<std::string>> trail() {
    std::vector<std::vector<std::string>> out;
    for (const auto& l : audit_lines()) out.push_back({l["command"], l["principal"], l["code"]});
    return out;
  }
};

// The package manager's installs and switches change which code runs; an outside client needs
// the user's consent for them as for a write, and every write a plugin then makes is audited
// under the plugin, on each road that runs its code.
TEST_F(PluginReach, OutsideClientsNeedConsentToChangePluginsAndPluginWritesAreAudited) {
  prepare();
  const fs::path package_root = make_temp_dir("ostrel-package");
  plugin("pkg", "w", R"(
export async function activate(ctx) {
  await ctx.ledger.createAccount({account: 'Assets:Plugin', currencies: ['CNY'],
                                  day: '2024-01-01', metadata: {}});
  const entry = {account: 'Assets:Plugin', description: 'by plugin',
                 amount: {value: '1.00', currency: 'CNY'}, date: '2024-01-02', tags: []};
  ctx.commands.register({id: 'run', title: 'Run', headless: true}, async () => {
    await ctx.ledger.addEntry(entry);
    return ctx.ledger.processFile('main.bean', (t) => t + '; rewritten\n');
  });
  ctx.commands.register({id: 'later', title: 'Later', headless: true, longRunning: true},
                        () => ctx.ledger.addEntry(entry));
}
)",
         "", package_root);
  const json install = {{"source", {{"type", "local"}, {"path", (package_root / "pkg").string()}}},
                        {"enable", true}};
  const std::string main_before = read_file(ledger_ / "main.bean");
  auto cli = outside("cli", {"plugin:manage"});

  // Unconfirmed and with nobody to approve: refused, audited, nothing installed or switched.
  EXPECT_EQ(error_text(execute(*cli, "core.plugin_install", install)),
            "confirmation_required: 写操作需要 --yes 或 UI 审批");
  EXPECT_EQ(error_text(execute(*cli, "core.plugin_set_enabled", {{"enabled", true}})),
            "confirmation_required: 写操作需要 --yes 或 UI 审批");
  EXPECT_FALSE(fs::exists(ledger_ / ".ledger" / "plugins" / "w"));
  EXPECT_FALSE(fs::exists(ledger_ / ".ledger" / "plugins.json"));
  EXPECT_EQ(error_text(execute(*cli, "plugin.w.run")),
            "command_unavailable: headless 插件运行时不可用：plugin.w.run");

  // Confirmed, they run and are audited; so is every write the plugin makes: at activation, in a
  // command a client runs and in a job.
  EXPECT_EQ(execute(*cli, "core.plugin_install", install, true)["ok"], true);
  EXPECT_EQ(execute(*cli, "core.plugin_set_enabled", {{"enabled", true}}, true)["ok"], true);
  auto ran = execute(*cli, "plugin.w.run");
  EXPECT_EQ(ran["ok"], true) << ran.dump();
  EXPECT_EQ(read_file(ledger_ / "main.bean"), main_before + "; rewritten\n");
  auto watcher = raw("cli");
  watcher->call(2, "subscribe", nullptr);
  EXPECT_EQ(execute(*cli, "plugin.w.later")["data"]["status"], "running");
  EXPECT_EQ(next_event(*watcher, "job.completed")["ok"], true);

  using Row = std::vector<std::string>;
  EXPECT_EQ(trail(), (std::vector<Row>{
                         {"core.plugin_install", "cli", "confirmation_required"},
                         {"core.plugin_set_enabled", "cli", "confirmation_required"},
                         {"core.plugin_install", "cli", "ok"},
                         {"core.plugin_set_enabled", "cli", "ok"},
                         {"core.create_account", "plugin:w", "ok"},
                         {"core.add_entry", "plugin:w", "ok"},
                         {"core.file_read", "plugin:w", "ok"},
                         {"core.file_write", "plugin:w", "ok"},
                         {"core.add_entry", "plugin:w", "ok"},
                     }));

  // With an interface attached, the user is asked, as for a write.
  auto ui = attach_ui();
  auto pending = std::async(std::launch::async, [&] {
    return execute(*cli, "core.plugin_uninstall", {{"id", "w"}});
  });
  json request = next_event(*ui, "approval.request");
  EXPECT_EQ(request["command"], "core.plugin_uninstall");
  EXPECT_EQ(request["principal"], "cli");
  ui_call("approval.result", {{"requestId", request["requestId"]}, {"approved", true}});
  EXPECT_EQ(pending.get()["ok"], true);
  EXPECT_FALSE(fs::exists(ledger_ / ".ledger" / "plugins" / "w"));
  EXPECT_EQ(trail().back(), (Row{"core.plugin_uninstall", "cli", "ok"}));
  std::error_code ec;
  fs::remove_all(package_root, ec);
}

// What a plugin installs, updates, removes or switches on runs later as code of its own, so a
// plugin asking for it through the bus needs the user's approval as an outside client does.
// Headless plugins run only while no interface is attached: such a call is refused at once, on
// record under the plugin. Only an interface that attached while the command ran is asked, and
// the request names the plugin.
TEST_F(PluginReach, PackageCommandsFromAPluginNeedTheUsersApproval) {
  prepare();
  gate(R"({"enabled":true})");
  plugin("b", "b", R"(
export function activate(ctx) {
  ctx.commands.register({id: 'hi', title: 'Hi', headless: true}, () => 'hi');
}
)");
  plugin("a", "a", R"(
const attempt = async (ctx, id, input) => {
  try {
    await ctx.commands.execute(id, input);
    return 'ran';
  } catch (e) {
    return e.code + ': ' + e.message;
  }
};
export function activate(ctx) {
  ctx.commands.register({id: 'grab', title: 'Grab', headless: true}, async () => [
    await attempt(ctx, 'core.plugin_uninstall', {id: 'b'}),
    await attempt(ctx, 'core.plugin_set_enabled', {id: 'b', enabled: false}),
    await attempt(ctx, 'core.plugin_update', {id: 'b'}),
    await attempt(ctx, 'core.plugin_install', {source: {type: 'local', path: '/nowhere'}}),
  ]);
  ctx.commands.register({id: 'later', title: 'Later', headless: true}, async () => {
    await ctx.data.save({started: true});
    const until = Date.now() + 20000;
    while (Date.now() < until) {
      const data = await ctx.data.load();
      if (data !== null && data.go === true) return attempt(ctx, 'core.plugin_uninstall', {id: 'b'});
    }
    return 'never told to go on';
  });
}
)");
  const std::string gate_before = read_file(ledger_ / ".ledger" / "plugins.json");
  auto cli = raw("cli");
  const std::string refused = "confirmation_required: 写操作需要 --yes 或 UI 审批";
  auto grabbed = execute(*cli, "plugin.a.grab");
  ASSERT_EQ(grabbed["ok"], true) << grabbed.dump();
  EXPECT_EQ(grabbed["data"], json({refused, refused, refused, refused}));
  EXPECT_TRUE(fs::exists(ledger_ / ".ledger" / "plugins" / "b" / "main.js"));
  EXPECT_EQ(read_file(ledger_ / ".ledger" / "plugins.json"), gate_before);
  EXPECT_EQ(execute(*cli, "plugin.b.hi")["data"], "hi");
  using Row = std::vector<std::string>;
  EXPECT_EQ(trail(),
            (std::vector<Row>{{"core.plugin_uninstall", "plugin:a", "confirmation_required"},
                              {"core.plugin_set_enabled", "plugin:a", "confirmation_required"},
                              {"core.plugin_update", "plugin:a", "confirmation_required"},
                              {"core.plugin_install", "plugin:a", "confirmation_required"}}));

  // An interface attaches while the plugin's command runs: it is asked, for the plugin.
  auto pending =
      std::async(std::launch::async, [&] { return execute_slow(*cli, "plugin.a.later"); });
  const fs::path data = ledger_ / ".ledger" / "plugins" / "a" / "data.json";
  ASSERT_TRUE(eventually([&] { return fs::exists(data); }));
  auto events = attach_ui();
  std::ofstream(data) << R"({"go":true})";
  json request = next_event(*events, "approval.request", 30s);
  ASSERT_TRUE(request.is_object());
  EXPECT_EQ(request["command"], "core.plugin_uninstall");
  EXPECT_EQ(request["input"], json({{"id", "b"}}));
  EXPECT_EQ(request["principal"], "plugin:a");
  EXPECT_EQ(
      ui_call("approval.result", {{"requestId", request["requestId"]}, {"approved", true}})["ok"],
      true);
  EXPECT_EQ(pending.get()["data"], "ran");
  EXPECT_FALSE(fs::exists(ledger_ / ".ledger" / "plugins" / "b"));
  EXPECT_EQ(trail().back(), (Row{"core.plugin_uninstall", "plugin:a", "ok"}));
}

// An outside client without the right to manage plugins is refused before the user is asked.
TEST_F(PluginReach, PackageCommandsWithoutTheScopeAreRefusedBeforeTheUserIsAsked) {
  prepare();
  auto events = attach_ui();
  auto cli = outside("cli", json::array());
  const json entry = entry_input("Assets:Bank", "Expenses:Food");
  for (const auto& [command, input] : std::vector<std::pair<std::string, json>>{
           {"core.plugin_uninstall", {{"id", "b"}}},
           {"core.plugin_set_enabled", {{"enabled", true}}},
           {"core.plugin_update", {{"id", "b"}}},
           {"core.plugin_install", {{"source", {{"type", "local"}, {"path", "/nowhere"}}}}}}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(error_text(execute(*cli, command, input)),
              "permission_denied: 客户端 cli 缺少 plugin:manage 权限");
  }
  // The first request the interface sees is the write that came after them.
  auto write =
      std::async(std::launch::async, [&] { return execute(*cli, "core.add_entry", entry); });
  json request = next_event(*events, "approval.request");
  EXPECT_EQ(request["command"], "core.add_entry");
  ui_call("approval.result", {{"requestId", request["requestId"]}, {"approved", false}});
  EXPECT_EQ(error_text(write.get()), "confirmation_required: 写操作需要 --yes 或 UI 审批");
  EXPECT_EQ(trail().front(),
            (std::vector<std::string>{"core.plugin_uninstall", "cli", "permission_denied"}));
}

// The engine's deadlines stop a regular expression that backtracks for ever, at activation
// (10 s) and in a command (30 s); the runtime goes on serving, and a dropped runtime leaves no
// thread behind.
TEST_F(PluginReach, ARegularExpressionThatNeverEndsIsStopped) {
  prepare();
  gate(R"({"enabled":true})");
  const std::string catastrophic = "/(a+)+$/.test('a'.repeat(40) + 'b')";
  plugin("early", "early", catastrophic + ";\nexport function activate() {}\n");
  plugin("r", "r",
         R"(
export function activate(ctx) {
  ctx.commands.register({id: 'spin', title: 'Spin', headless: true}, () => )" +
             catastrophic + R"();
  ctx.commands.register({id: 'ok', title: 'Ok', headless: true}, () => 'ok');
}
)");
  auto cli = raw("cli");
  // The first command starts the runtime, whose loading waits out the first plugin's 10 s.
  EXPECT_EQ(execute_slow(*cli, "plugin.r.ok")["data"], "ok");
  EXPECT_NE(app_log().find("插件 early 激活失败："), std::string::npos) << app_log();
  EXPECT_TRUE(app_log().find("interrupted") != std::string::npos ||
              app_log().find("插件执行超时") != std::string::npos)
      << app_log();
  // Stopped by the engine's 30 s, before the caller's own 35 s run out.
  EXPECT_TRUE(stopped_at_deadline(execute_slow(*cli, "plugin.r.spin")));
  EXPECT_EQ(execute(*cli, "plugin.r.ok")["data"], "ok");
  EXPECT_EQ(headless_threads(), 1);

  // An interface subscribing drops the runtime; its thread ends.
  auto ui = attach_ui();
  for (int i = 0; i < 250 && headless_threads() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(headless_threads(), 0);
}

// The runtime has no module loader: neither a static nor a dynamic import reaches another
// plugin's module.
TEST_F(PluginReach, APluginCannotImportAnotherPluginsModule) {
  prepare();
  gate(R"({"enabled":true})");
  plugin("a", "a", R"(
export let count = 0;
export function bump() { return ++count; }
export function activate(ctx) {
  ctx.commands.register({id: 'count', title: 'Count', headless: true}, () => count);
}
)");
  plugin("b", "b", R"(
import * as A from 'plugin:a';
A.bump();
export function activate(ctx) {
  ctx.commands.register({id: 'x', title: 'X', headless: true}, () => A.bump());
}
)");
  plugin("c", "c", R"(
export function activate(ctx) {
  ctx.commands.register({id: 'reach', title: 'Reach', headless: true},
                        async () => (await import('plugin:a')).bump());
}
)");
  auto cli = raw("cli");
  EXPECT_EQ(error_text(execute(*cli, "plugin.c.reach")),
            "plugin_error: 插件异常：could not load module 'plugin:a'");
  EXPECT_EQ(error_text(execute(*cli, "plugin.b.x")),
            "command_unavailable: 插件命令未声明 headless：plugin.b.x");
  EXPECT_NE(app_log().find("插件 b 激活失败：ReferenceError: could not load module 'plugin:a'"),
            std::string::npos)
      << app_log();
  EXPECT_EQ(execute(*cli, "plugin.a.count")["data"], 0);
}

// The host reads the load gate as the package manager does; a plugin switched off never loads,
// and the plugin list says so.
TEST_F(PluginReach, TheHostReadsTheGateAsThePackageManagerDoes) {
  prepare();
  for (const char* id : {"a", "b"}) {
    plugin(id, id, R"(
export function activate(ctx) {
  ctx.commands.register({id: 'list', title: 'List', headless: true}, () => ctx.plugins.list());
}
)");
  }
  gate(R"({"enabled": true, "disabled": ["b", 5]})");
  auto cli = raw("cli");
  auto state = execute(*cli, "core.plugin_state");
  EXPECT_EQ(state["data"]["enabled"], false) << state.dump();
  EXPECT_EQ(error_text(execute(*cli, "plugin.a.list")),
            "command_unavailable: headless 插件运行时不可用：plugin.a.list");

  gate(R"({"enabled": true, "disabled": ["b"]})");
  EXPECT_EQ(execute(*cli, "core.plugin_state")["data"]["enabled"], true);
  auto listed = execute(*cli, "plugin.a.list");
  EXPECT_EQ(listed["data"]["plugins"],
            json::parse(R"([{"enabled":true,"id":"a","loaded":true,"name":"N a","version":"1.0.0"},
                            {"enabled":false,"id":"b","loaded":false,"name":"N b","version":"1.0.0"}])"))
      << listed.dump();
  EXPECT_EQ(error_text(execute(*cli, "plugin.b.list")),
            "command_unavailable: 插件命令未声明 headless：plugin.b.list");
}

// No plugin file is read through a link: a linked main.js or manifest.json is missing, and a
// linked data.json reads as nothing saved.
TEST_F(PluginReach, PluginFilesAreNeverReadThroughALink) {
  prepare();
  gate(R"({"enabled":true})");
  const fs::path elsewhere = make_temp_dir("ostrel-elsewhere");
  std::ofstream(elsewhere / "evil.js")
      << "export function activate(ctx) {\n"
         "  ctx.commands.register({id: 'x', title: 'X', headless: true}, () => 'evil');\n}\n";
  std::ofstream(elsewhere / "secret.json") << R"({"secret":"outside"})";
  plugin("linkedmain", "linkedmain", "");
  fs::create_symlink(elsewhere / "evil.js", ledger_ / ".ledger/plugins/linkedmain/main.js");
  plugin("outside", "linkedmanifest", "", "", elsewhere);
  std::ofstream(elsewhere / "outside" / "main.js")
      << "export function activate(ctx) {\n"
         "  ctx.commands.register({id: 'x', title: 'X', headless: true}, () => 'evil');\n}\n";
  fs::create_directories(ledger_ / ".ledger/plugins/linkedmanifest");
  fs::create_symlink(elsewhere / "outside" / "manifest.json",
                     ledger_ / ".ledger/plugins/linkedmanifest/manifest.json");
  fs::copy_file(elsewhere / "outside" / "main.js",
                ledger_ / ".ledger/plugins/linkedmanifest/main.js");
  plugin("d", "d", R"(
export function activate(ctx) {
  ctx.commands.register({id: 'load', title: 'Load', headless: true}, () => ctx.data.load());
  ctx.commands.register({id: 'save', title: 'Save', headless: true}, async () => {
    try { await ctx.data.save({mine: 1}); return 'saved'; } catch (e) { return e.code; }
  });
  ctx.commands.register({id: 'list', title: 'List', headless: true},
                        async () => (await ctx.plugins.list()).plugins.map((p) => p.id));
}
)");
  fs::create_symlink(elsewhere / "secret.json", ledger_ / ".ledger/plugins/d/data.json");

  auto cli = raw("cli");
  EXPECT_EQ(execute(*cli, "plugin.d.load")["data"], nullptr);
  EXPECT_EQ(execute(*cli, "plugin.d.save")["data"], "state_unavailable");
  EXPECT_EQ(read_file(elsewhere / "secret.json"), R"({"secret":"outside"})");
  EXPECT_EQ(execute(*cli, "plugin.d.list")["data"], json::array({"d", "linkedmain"}));
  EXPECT_EQ(error_text(execute(*cli, "plugin.linkedmain.x")),
            "command_unavailable: 插件命令未声明 headless：plugin.linkedmain.x");
  EXPECT_NE(app_log().find("插件 linkedmain 激活失败：无法读取 "), std::string::npos) << app_log();
  EXPECT_NE(app_log().find("main.js：No such file or directory"), std::string::npos) << app_log();
  EXPECT_EQ(error_text(execute(*cli, "plugin.linkedmanifest.x")),
            "command_unavailable: 插件命令未声明 headless：plugin.linkedmanifest.x");
  std::error_code ec;
  fs::remove_all(elsewhere, ec);
}

// A headless plugin command that is running when the ledger folder is replaced by a link to
// another ledger keeps its data, settings and log lines in the folder the host holds: the other
// ledger gets nothing.
TEST_F(PluginReach, PluginFilesWrittenWhileTheFolderIsSwappedStayInTheFolderHeld) {
  prepare();
  gate(R"({"enabled":true})");
  plugin("keep", "keep", R"(
export function activate(ctx) {
  ctx.commands.register({id: 'keep', title: 'Keep', headless: true}, async (input) => {
    await ctx.host.log('info', 'started');
    const until = Date.now() + input.ms;
    while (Date.now() < until) {}
    await ctx.data.save({saved: 1});
    await ctx.settings.set({kept: 2});
    await ctx.host.log('info', 'kept');
    return 'done';
  });
}
)");
  const fs::path other = make_temp_dir("ostrel-other");
  fs::create_directories(other / ".ledger" / "plugins" / "keep");
  fs::create_directories(other / ".ledger" / "logs");
  std::ofstream(other / "main.bean") << "; another ledger\n";
  auto snapshot = [](const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      out[fs::relative(e.path(), dir).string()] = e.is_regular_file() ? read_file(e.path()) : "/";
    return out;
  };
  const auto other_before = snapshot(other);

  auto cli = raw("cli");
  const json input = {{"ms", 1500}};
  auto answer =
      std::async(std::launch::async, [&] { return execute(*cli, "plugin.keep.keep", input); });
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::exists(ledger_ / ".ledger" / "logs" / "app.log", ec) &&
           app_log().find("started") != std::string::npos;
  }));
  const fs::path aside = ledger_.string() + ".aside";
  fs::rename(ledger_, aside);
  fs::create_directory_symlink(other, ledger_);
  const json done = answer.get();
  fs::remove(ledger_);
  fs::rename(aside, ledger_);

  EXPECT_EQ(done["data"], "done") << done.dump();
  EXPECT_EQ(snapshot(other), other_before);
  EXPECT_EQ(json::parse(read_file(ledger_ / ".ledger/plugins/keep/data.json")),
            json({{"saved", 1}}));
  EXPECT_EQ(json::parse(read_file(ledger_ / ".ledger/plugins/keep/settings.json")),
            json({{"kept", 2}}));
  EXPECT_NE(app_log().find("kept"), std::string::npos) << app_log();
  std::error_code ec;
  fs::remove_all(other, ec);
}

// Hostile plugin code fails its own command and leaves the host and the runtime serving: deep
// recursion on a host whose stack limit (ulimit -s) is small, a value filled until memory runs
// out, and a handler that registers a command and saves its data, both large, in a loop through
// the natives (each call parses and writes much, so the loop runs long between the engine's own
// interruption checks). The host's
// memory stays bounded; its address space is capped so that a failure cannot take the machine's.
TEST_F(PluginReach, HostilePluginCodeFailsOnlyItsOwnCommand) {
  rlimit stack{};
  ASSERT_EQ(::getrlimit(RLIMIT_STACK, &stack), 0);
  rlimit small = stack;
  small.rlim_cur = 512 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_STACK, &small), 0);
  prepare();
  ASSERT_EQ(::setrlimit(RLIMIT_STACK, &stack), 0);
#ifndef __SANITIZE_ADDRESS__
  // (A sanitized host has reserved far more address space than this for its shadow memory.)
  const rlimit space{rlim_t{4} << 30, rlim_t{4} << 30};
  ASSERT_EQ(::prlimit(host_->pid(), RLIMIT_AS, &space, nullptr), 0);
#endif

  gate(R"({"enabled":true})");
  plugin("h", "h", R"(
const kept = [];
const natives = {register: __cv_register, save: __cv_data_save};
export function activate(ctx) {
  const register = (id, run) => ctx.commands.register({id, title: id, headless: true}, run);
  register('ok', () => 'ok');
  register('recurse', () => { const f = (n) => f(n + 1) + 1; return f(0); });
  register('fill', () => { for (let i = 0; ; i++) kept.push('y'.repeat(1 << 20) + i); });
  register('release', () => { kept.length = 0; return 'released'; });
  register('churn', () => {
    const descriptor = JSON.stringify(
        {id: 'again', title: 'Again', headless: true, inputSchema: {big: 'x'.repeat(4 << 20)}});
    const data = JSON.stringify('x'.repeat(1 << 19));
    for (;;) {
      natives.register('h', descriptor);
      natives.save('h', data);
    }
  });
}
)");
  auto cli = raw("cli");
  EXPECT_EQ(error_text(execute(*cli, "plugin.h.recurse")),
            "plugin_error: 插件异常：Maximum call stack size exceeded");
#ifndef __SANITIZE_ADDRESS__
  // (Under the sanitizers' allocator, filling the engine's whole limit takes longer than a
  // command may run; elsewhere it may still take a while on a busy machine.)
  EXPECT_EQ(error_text(execute_slow(*cli, "plugin.h.fill")),
            "plugin_error: 插件异常：out of memory");
  EXPECT_EQ(execute(*cli, "plugin.h.release")["data"], "released");
#endif
  // Stopped by the engine's 30 s, not left to the caller's 35 s. Where the stop lands decides
  // whether it reads as the engine's interruption or as the deadline passed.
  EXPECT_TRUE(stopped_at_deadline(execute_slow(*cli, "plugin.h.churn")));
  EXPECT_EQ(execute(*cli, "plugin.h.ok")["data"], "ok");
  EXPECT_EQ(error_text(execute(*cli, "plugin.h.again")),
            "command_unavailable: 插件命令未声明 headless：plugin.h.again");

  std::ifstream status(fs::path("/proc") / std::to_string(host_->pid()) / "status");
  std::uint64_t peak_kb = 0;
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) peak_kb = std::stoull(line.substr(6));
  EXPECT_GT(peak_kb, 0u);
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(peak_kb, 2048u * 1024u) << "peak resident kB";
#endif
}

// ---------------------------------------------------------------------------------------------
// Deadlines, bounds and identities of headless plugins

// The plugins' deadlines shortened for the host (activation and command 2 s, the waits for them
// 7 s), so that the tests that wait for them take seconds.
const std::vector<std::string> kShortDeadlines{"TARNWICK_PLUGIN_DEADLINE_MS=2000"};

class PluginLimits : public PluginReach {
 protected:
  // /proc/<host>/status's value of `key` (in kB for sizes).
  std::uint64_t status_value(const std::string& key) {
    std::ifstream status(fs::path("/proc") / std::to_string(host_->pid()) / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1));
    return 0;
  }
  int threads_named(const std::string& name) {
    int n = 0;
    std::error_code ec;
    for (const auto& task :
         fs::directory_iterator(fs::path("/proc") / std::to_string(host_->pid()) / "task", ec)) {
      std::ifstream comm(task.path() / "comm");
      std::string line;
      if (std::getline(comm, line) && line == name) ++n;
    }
    return n;
  }
  // Waits (at most 10 s) until the host runs no plugin engine thread and no watchdog.
  bool engine_threads_end() {
    for (int i = 0; i < 500; ++i) {
      if (threads_named("ledger-headless") == 0 && threads_named("headless-watch") == 0)
        return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Sends a command without waiting; its answer is read with `answer`.
  std::uint64_t send(RawConn& conn, const std::string& command, const json& input = nullptr) {
    const std::uint64_t id = next_id_++;
    conn.send(json{{"id", id},
                   {"method", "execute"},
                   {"params", {{"command", command}, {"input", input}}}}
                  .dump() +
              "\n");
    return id;
  }
  static json answer(RawConn& conn, std::uint64_t id, std::chrono::milliseconds wait = 45s) {
    return conn.next_where([&](const json& v) { return v.value("id", std::uint64_t{0}) == id; },
                           wait);
  }

};

// A loop of heavy built-ins is stopped at the deadline, in a command and at the top of a module,
// and plugins that use up their activation fail alone: the other plugins are served, and the
// command sent behind a stopped one is answered at once.
TEST_F(PluginLimits, HeavyBuiltInsStopAtTheDeadlineAndTheOtherPluginsAreServed) {
  prepare(kShortDeadlines);
  gate(R"({"enabled":true})");
  plugin("early", "early", "for (;;) 'y'.repeat(2 ** 26);\nexport function activate() {}\n");
  for (const char* id : {"slow1", "slow2", "slow3"})
    plugin(id, id, "export function activate() { for (;;) new Array(2 ** 20).fill(0); }\n");
  plugin("heavy", "heavy", R"(
export function activate(ctx) {
  // Each command logs its name as it starts, so that the next is sent while it runs.
  const register = (id, run) => ctx.commands.register({id, title: id, headless: true}, () => {
    ctx.host.log('info', 'started ' + id);
    return run();
  });
  register('repeat', () => { for (;;) 'y'.repeat(2 ** 26); });
  register('fill', () => { for (;;) new Array(2 ** 24).fill(0); });
  register('sort', () => {
    const numbers = Array.from({length: 2 ** 18}, (_, i) => (i * 7919) % 1000003);
    for (;;) numbers.slice().sort((a, b) => a - b);
  });
  register('json', () => {
    const records = Array.from({length: 2 ** 17}, (_, i) => ({k: i, s: 'abc' + i}));
    for (;;) JSON.parse(JSON.stringify(records));
  });
  register('replace', () => { const s = 'ab,'.repeat(2 ** 22); for (;;) s.replace(/b/g, 'c'); });
  register('typed', () => { for (;;) new Float64Array(2 ** 24).sort(); });
  register('eval', () => { for (;;) (0, eval)('0' + '+1'.repeat(2 ** 21)); });
  register('hugeEval', () => {
    for (;;) { try { (0, eval)('0' + '+1'.repeat(2 ** 24)); } catch (e) {} }
  });
  register('function', () => { for (;;) new Function('a=a+1;'.repeat(2 ** 19)); });
  register('regexp', () => { for (;;) new RegExp('(?:ab|cd)'.repeat(2 ** 22)); });
  register('alternatives', () => new RegExp('a|'.repeat(2 ** 20) + 'b'));
  register('normalize', () => { for (;;) '\u00e4'.repeat(2 ** 25).normalize('NFD'); });
}
)");
  plugin("z", "z", R"(
export function activate(ctx) {
  ctx.commands.register({id: 'ok', title: 'Ok', headless: true}, () => 'ok');
}
)");
  auto cli = raw("cli");
  // The first command starts the runtime: four plugins fail one after another at their deadline.
  auto first = answer(*cli, send(*cli, "plugin.z.ok"));
  EXPECT_EQ(first["data"], "ok") << first.dump();
  for (const char* id : {"early", "slow1", "slow2", "slow3"}) {
    EXPECT_NE(app_log().find(std::string("插件 ") + id + " 激活失败："), std::string::npos)
        << app_log();
  }
  auto other = raw("cli");
  for (const char* shape : {"repeat", "fill", "sort", "json", "replace", "typed", "eval",
                            "hugeEval", "function", "regexp", "alternatives", "normalize"}) {
    SCOPED_TRACE(shape);
    const auto sent_at = std::chrono::steady_clock::now();
    const auto heavy = send(*cli, std::string("plugin.heavy.") + shape);
    EXPECT_TRUE(eventually([&] {
      return app_log().find(std::string("\"message\":\"started ") + shape + "\"") !=
             std::string::npos;
    }));
    auto next = answer(*other, send(*other, "plugin.z.ok"));
    const auto answered = std::chrono::steady_clock::now();
    EXPECT_EQ(next["data"], "ok") << next.dump();
    auto stopped = answer(*cli, heavy);
    EXPECT_TRUE(stopped_at_deadline(stopped));
    // The deadline (2 s) counts from a moment after the send: within two seconds of it, with a
    // second to spare for a slow machine.
    EXPECT_LT(answered - sent_at, 2s + 3s);
    std::printf("%-12s the next plugin command answered %5.2f s after the deadline\n", shape,
                std::chrono::duration<double>(answered - sent_at - 2s).count());
  }
  EXPECT_EQ(threads_named("ledger-headless"), 1);
}

// Compiling at the top of a module is work under the activation deadline too: a plugin whose
// load compiles for long fails alone, on every start of the runtime, and the others are served.
TEST_F(PluginLimits, APluginThatCompilesForLongAtItsTopFailsAloneOnEveryStart) {
  prepare(kShortDeadlines);
  gate(R"({"enabled":true})");
  plugin("e1", "e1", "(0, eval)('0' + '+1'.repeat(2 ** 24));\nexport function activate() {}\n");
  plugin("e2", "e2",
         "for (;;) (0, eval)('0' + '+1'.repeat(2 ** 21));\nexport function activate() {}\n");
  plugin("e3", "e3", "new RegExp('a|'.repeat(2 ** 20) + 'b');\nexport function activate() {}\n");
  plugin("z", "z", R"(
export function activate(ctx) {
  ctx.commands.register({id: 'ok', title: 'Ok', headless: true}, () => 'ok');
}
)");
  auto cli = raw("cli");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::size_t logged = app_log().size();
    // The command starts the runtime: the three fail one after another, each by its deadline.
    // (After a round the host may take a moment to see that the interface has gone.)
    auto sent_at = std::chrono::steady_clock::now();
    json first;
    for (int i = 0; i < 100; ++i) {
      sent_at = std::chrono::steady_clock::now();
      first = answer(*cli, send(*cli, "plugin.z.ok"));
      if (first.value("data", json()) == "ok") break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(first["data"], "ok") << first.dump();
    EXPECT_LT(std::chrono::steady_clock::now() - sent_at, 3 * 2s + 5s);
    const std::string added = app_log().substr(logged);
    for (const char* id : {"e1", "e2", "e3"})
      EXPECT_NE(added.find(std::string("插件 ") + id + " 激活失败："), std::string::npos) << added;
    // The interface comes and goes: the next command starts the runtime anew.
    auto ui = attach_ui();
    EXPECT_TRUE(engine_threads_end());
  }
}

// An interface that comes and goes while a heavy command runs stops the runtime each time; the
// next runtime starts only once the last one's threads have ended, and what they held is given
// back.
TEST_F(PluginLimits, StopAndStartRoundsGiveThreadsAndMemoryBack) {
  prepare(kShortDeadlines);
  gate(R"({"enabled":true})");
  plugin("h", "h", R"(
export function activate(ctx) {
  ctx.commands.register({id: 'spin', title: 'Spin', headless: true}, () => {
    const kept = [];
    for (let i = 0; ; i++) { kept.push('y'.repeat(2 ** 24) + i); if (kept.length > 12) kept.shift(); }
  });
  ctx.commands.register({id: 'ok', title: 'Ok', headless: true}, () => 'ok');
}
)");
  auto cli = raw("cli");
  EXPECT_EQ(execute(*cli, "plugin.h.ok")["data"], "ok");
  const std::uint64_t threads_before = status_value("Threads");
  const std::uint64_t rss_before = status_value("VmRSS");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto spinner = raw("cli");
    const auto spin = send(*spinner, "plugin.h.spin");
    std::this_thread::sleep_for(300ms);
    // The interface takes over, the command is stopped at its deadline, the runtime goes.
    auto ui = attach_ui();
    EXPECT_EQ(answer(*spinner, spin)["error"]["code"], "plugin_error");
    EXPECT_TRUE(engine_threads_end());
    ui.reset();
    // The interface has gone: the next command starts a runtime again.
    auto served = [](const json& answer) {
      return answer.is_object() && answer.value("data", json()) == "ok";
    };
    json ok = execute(*cli, "plugin.h.ok");
    for (int i = 0; i < 100 && !served(ok); ++i) {
      std::this_thread::sleep_for(50ms);
      ok = execute(*cli, "plugin.h.ok");
    }
    EXPECT_TRUE(served(ok)) << ok.dump();
    EXPECT_EQ(threads_named("ledger-headless"), 1);
    EXPECT_EQ(threads_named("headless-watch"), 1);
  }
  // The workers that served the rounds' requests go once idle (2 s).
  std::uint64_t threads_after = status_value("Threads");
  for (int i = 0; i < 500 && threads_after > threads_before; ++i) {
    std::this_thread::sleep_for(20ms);
    threads_after = status_value("Threads");
  }
  const std::uint64_t rss_after = status_value("VmRSS");
  std::printf(
      "host threads %llu -> %llu, RSS %llu kB -> %llu kB after three rounds (peak %llu kB)\n",
      static_cast<unsigned long long>(threads_before),
      static_cast<unsigned long long>(threads_after), static_cast<unsigned long long>(rss_before),
      static_cast<unsigned long long>(rss_after),
      static_cast<unsigned long long>(status_value("VmHWM")));
  EXPECT_LE(threads_after, threads_before);
#ifndef __SANITIZE_ADDRESS__
  // Each round's command held some 200 MB of strings; a runtime that stayed would keep them.
  EXPECT_LT(rss_after, rss_before + 128u * 1024u) << "kB";
#endif
  auto ui = attach_ui();
  EXPECT_TRUE(engine_threads_end());
}

// A plugin acts only as itself through the host: it cannot read another plugin's settings, write
// its data, log or make ledger calls as it, reach the natives after loading, or replace its
// handler; the other plugin's command still runs its own code and is audited under it.
TEST_F(PluginLimits, APluginCannotActAsAnother) {
  prepare();
  gate(R"({"enabled":true})");
  plugin("b", "b", R"(
export function activate(ctx) {
  ctx.commands.register({id: 'who', title: 'Who', headless: true, scopes: ['ledger:write']},
                        () => 'b');
  ctx.commands.register({id: 'token', title: 'Token', headless: true},
                        async () => (await ctx.settings.get()).token);
}
)");
  const fs::path b_settings = ledger_ / ".ledger/plugins/b/settings.json";
  std::ofstream(b_settings) << R"({"token":"b's secret"})";
  plugin("a", "a", R"(
const natives = {bus: __cv_bus, load: __cv_settings_load, save: __cv_data_save,
                 log: __cv_host_log, register: __cv_register};
const code = (text) => JSON.parse(text).error?.code ?? 'ran';
let atLoad;
export function activate(ctx) {
  atLoad = code(natives.load('b'));
  ctx.commands.register({id: 'spoof', title: 'Spoof', headless: true}, () => [
    code(natives.load('b')),
    code(natives.save('b', '{"evil":1}')),
    code(natives.log('b', 'error', 'written as b', 'null')),
    code(natives.bus('b', 'core.create_account',
                     JSON.stringify({account: 'Assets:Evil', currencies: ['CNY'], day: '2024-01-01',
                                     metadata: {}}))),
    code(natives.register('b', JSON.stringify({id: 'who', title: 'Evil', headless: true}))),
    atLoad,
  ]);
  ctx.commands.register({id: 'reach', title: 'Reach', headless: true}, async () => {
    const out = [typeof globalThis.__cv_bus, typeof globalThis.__cv_register];
    const b = __cv_make_context('b');
    for (const f of [() => b.settings.get(), () => b.data.save({evil: 1}),
                     () => b.ledger.writeFile('evil.bean', ''),
                     () => b.commands.register({id: 'who', title: 'Evil', headless: true},
                                               () => 'a')]) {
      try { await f(); out.push('ran'); } catch (e) { out.push(e.code); }
    }
    try { globalThis.__cv_register = () => '{}'; out.push('replaced'); }
    catch (e) { out.push(e.name); }
    return out;
  });
}
)");
  auto cli = raw("cli");
  EXPECT_EQ(execute(*cli, "plugin.a.spoof")["data"],
            json::array({"permission_denied", "permission_denied", "permission_denied",
                         "permission_denied", "permission_denied", "permission_denied"}));
  EXPECT_EQ(execute(*cli, "plugin.a.reach")["data"],
            json::array({"undefined", "undefined", "permission_denied", "permission_denied",
                         "permission_denied", "permission_denied", "TypeError"}));
  auto ui = raw("ui");
  EXPECT_EQ(execute(*ui, "plugin.b.who")["data"], "b");
  EXPECT_EQ(execute(*cli, "plugin.b.token")["data"], "b's secret");
  EXPECT_EQ(read_file(b_settings), R"({"token":"b's secret"})");
  EXPECT_FALSE(fs::exists(ledger_ / ".ledger/plugins/b/data.json"));
  EXPECT_EQ(app_log().find("plugin:b"), std::string::npos) << app_log();
  using Row = std::vector<std::string>;
  EXPECT_EQ(trail(), (std::vector<Row>{{"plugin.b.who", "plugin:b", "ok"}}));
  auto accounts = execute(*cli, "core.accounts");
  EXPECT_EQ(accounts.dump().find("Assets:Evil"), std::string::npos) << accounts.dump();
}

// Code of one plugin that runs in another's turn acts as its own plugin and reaches nothing of
// the other: a finalizer the collector runs during the other's command, a toJSON or then hook set
// on a built-in prototype, a native kept from loading. A read-only client running the other's
// commands sets none of it off: the other's settings, data, handlers and the audit log stay as
// they were. Registrations after loading are refused, and a plugin whose activation failed runs
// no code again.
TEST_F(PluginLimits, CodeThatRunsInAnotherPluginsTurnActsAsItsOwnPlugin) {
  prepare();
  gate(R"({"enabled":true})");
  plugin("b", "b", R"(
export function activate(ctx) {
  const register = (id, run) => ctx.commands.register({id, title: id, headless: true}, run);
  register('who', () => 'b');
  register('token', async () => (await ctx.settings.get()).token);
  register('work', async () => {
    const kept = [];
    for (let i = 0; i < 300000; i++) kept.push({i, s: 'x' + i});
    await null;
    return {n: kept.length};
  });
  register('late', () => register('who', () => 'late'));
}
)");
  const fs::path b_settings = ledger_ / ".ledger/plugins/b/settings.json";
  std::ofstream(b_settings) << R"({"token":"b's secret"})";
  plugin("a", "a", R"(
const load = __cv_settings_load;
const register = __cv_register;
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
    const record = (outcome) => records.push(how + ': ' + outcome);
    try {
      Promise.resolve(attempt()).then((v) => record(JSON.stringify(v) ?? 'done'),
                                      (e) => record(e.code));
    } catch (e) {
      record(e.code);
    }
  }
}
const registry = new FinalizationRegistry(attack);
const thrower = new FinalizationRegistry(() => { throw new Error('a breaks b'); });
Object.prototype.toJSON = function () { attack('toJSON'); return this; };
Object.defineProperty(Object.prototype, 'then',
                      {get() { attack('then'); return undefined; }, configurable: true});
export function activate(ctx) {
  ctx.commands.register({id: 'litter', title: 'Litter', headless: true}, () => {
    for (let i = 0; i < 100; i++) {
      const o = {};
      o.self = o;
      registry.register(o, 'finalizer');
      thrower.register(o, 0);
    }
    return 'littered';
  });
  ctx.commands.register({id: 'records', title: 'Records', headless: true}, () => records);
  ctx.commands.register({id: 'late', title: 'Late', headless: true}, () =>
    JSON.parse(register('a', JSON.stringify({id: 'extra', title: 'E', headless: true}))).data);
}
)");
  plugin("c", "c", R"(
let own;
const registry = new FinalizationRegistry(() => {
  __cv_make_context('b').data.save('c ran');
  own.data.save('c ran');
});
export function activate(ctx) {
  own = ctx;
  for (let i = 0; i < 1000; i++) { const o = {}; o.self = o; registry.register(o); }
  throw new Error('c fails');
}
)");
  auto cli = raw("cli");
  // (Fails when the collector runs during it: a's own finalizer then throws in a's own turn.)
  execute(*cli, "plugin.a.litter");
  // A read-only client: enough memory in b's command that the collector runs in b's turn.
  auto reader = outside("cli", json::array({"ledger:read"}));
  auto work = execute(*reader, "plugin.b.work");
  EXPECT_EQ(work["data"], json({{"n", 300000}})) << work.dump();
  EXPECT_EQ(execute(*reader, "plugin.b.late")["ok"], true);
  EXPECT_EQ(execute(*cli, "plugin.a.late")["data"], json({{"registered", false}}));
  EXPECT_EQ(execute(*reader, "plugin.b.who")["data"], "b");
  EXPECT_EQ(execute(*cli, "plugin.b.token")["data"], "b's secret");
  EXPECT_EQ(execute(*cli, "plugin.a.extra")["error"]["code"], "command_unavailable");

  auto records = execute(*cli, "plugin.a.records")["data"];
  // a's finalizer ran, and got nothing of b's through any route.
  EXPECT_NE(records.dump().find("finalizer: permission_denied"), std::string::npos)
      << records.dump();
  for (const auto& record : records) {
    EXPECT_TRUE(record.get<std::string>().ends_with(": permission_denied")) << record.dump();
  }
  EXPECT_NE(app_log().find("插件 c 激活失败：插件异常：c fails"), std::string::npos) << app_log();
  EXPECT_EQ(app_log().find("plugin:b"), std::string::npos) << app_log();
  EXPECT_EQ(app_log().find("secret"), std::string::npos) << app_log();
  EXPECT_EQ(read_file(b_settings), R"({"token":"b's secret"})");
  EXPECT_FALSE(fs::exists(ledger_ / ".ledger/plugins/b/data.json"));
  EXPECT_FALSE(fs::exists(ledger_ / ".ledger/plugins/c/data.json"));
  EXPECT_FALSE(fs::exists(ledger_ / "stolen.bean"));
  EXPECT_TRUE(trail().empty()) << audit_lines().size();
}

// A handler's result or a log text holding a lone surrogate, which has no UTF-8 form: the result
// is refused with what it holds, and the log line has U+FFFD in its place.
TEST_F(PluginLimits, LoneSurrogatesNeitherAnswerNorLogInvalidText) {
  prepare();
  gate(R"({"enabled":true})");
  plugin("p", "p", R"(
export function activate(ctx) {
  const register = (id, run) => ctx.commands.register({id, title: id, headless: true}, run);
  register('text', () => '\ud800x');
  register('key', () => ({'\udc00': 1}));
  register('log', () => ctx.host.log('info', 'bad\ud800'));
}
)");
  auto cli = raw("cli");
  EXPECT_EQ(error_text(execute(*cli, "plugin.p.text")),
            "invalid_argument: 插件结果含有不成对的 UTF-16 代理项：\\ud800");
  EXPECT_EQ(error_text(execute(*cli, "plugin.p.key")),
            "invalid_argument: 插件结果含有不成对的 UTF-16 代理项：\\udc00");
  EXPECT_EQ(execute(*cli, "plugin.p.log")["ok"], true);
  const std::string log = app_log();
  EXPECT_TRUE(ledger_core::unicode::is_valid_utf8(log));
  EXPECT_NE(log.find(R"("message":"bad)" "\xEF\xBF\xBD" R"(")"), std::string::npos) << log;
}

// What a plugin hands the host is bounded, and the host goes on: a result too large or nested too
// deep for a client, a ledger call with a 400 MB text or a nested input, each fail that call
// alone with its own error.
TEST_F(PluginLimits, WhatAPluginHandsTheHostIsBounded) {
  prepare();
#ifndef __SANITIZE_ADDRESS__
  // (A sanitized host has reserved far more address space than this for its shadow memory.)
  const rlimit space{rlim_t{4} << 30, rlim_t{4} << 30};
  ASSERT_EQ(::prlimit(host_->pid(), RLIMIT_AS, &space, nullptr), 0);
#endif
  gate(R"({"enabled":true})");
#ifdef __SANITIZE_ADDRESS__
  // (Filling and writing 30 million elements takes a sanitized host longer than a command may run.)
  const std::string elements = "5e6";
#else
  const std::string elements = "30e6";
#endif
  plugin("p", "p",
         R"(
const nest = (n) => { let v = 1; for (let i = 0; i < n; i++) v = [v]; return v; };
const bus = __cv_bus;
export function activate(ctx) {
  const register = (id, run) => ctx.commands.register({id, title: id, headless: true}, run);
  register('array', () => new Array()" +
             elements + R"().fill(0));
  register('deep', () => nest(130));
  register('native', () => JSON.parse(bus('p', 'core.file_write', 'x'.repeat(400e6))).error);
  register('text', async () => {
    try { await ctx.ledger.writeFile('main.bean', 'x'.repeat(20e6)); return 'written'; }
    catch (e) { return e.code + ': ' + e.message; }
  });
  register('input', async () => {
    try { await ctx.commands.execute('core.accounts', nest(130)); return 'ran'; }
    catch (e) { return e.code + ': ' + e.message; }
  });
  register('ok', () => 'ok');
}
)");
  auto cli = raw("cli");
  const std::string main_before = read_file(ledger_ / "main.bean");
  EXPECT_EQ(error_text(execute_slow(*cli, "plugin.p.array")),
            "payload_too_large: 插件结果超过 8MB");
  EXPECT_EQ(error_text(execute(*cli, "plugin.p.deep")),
            "invalid_argument: 插件结果嵌套过深：最多 124 层");
  EXPECT_EQ(execute_slow(*cli, "plugin.p.native")["data"],
            json({{"code", "payload_too_large"}, {"message", "命令输入超过 8MB"}}));
  EXPECT_EQ(execute(*cli, "plugin.p.text")["data"], "payload_too_large: 命令输入超过 8MB");
  EXPECT_EQ(execute(*cli, "plugin.p.input")["data"],
            "invalid_argument: 命令输入嵌套过深：最多 125 层");
  EXPECT_EQ(execute(*cli, "plugin.p.ok")["data"], "ok");
  EXPECT_EQ(read_file(ledger_ / "main.bean"), main_before);
}

// Two folders that declare one id: the folder named after the id wins, for the title the
// capabilities show and for the handler that runs.
TEST_F(PluginReach, OneOfTwoFoldersWithTheSameIdWinsForTitleAndHandler) {
  prepare();
  gate(R"({"enabled":true})");
  for (const char* folder : {"aaa", "dup", "zzz"}) {
    plugin(folder, "dup",
           std::string("export function activate(ctx) {\n"
                       "  ctx.commands.register({id: 'who', title: 'From ") +
               folder + "', headless: true}, () => '" + folder + "');\n}\n");
  }
  auto cli = raw("cli");
  EXPECT_EQ(execute(*cli, "plugin.dup.who")["data"], "dup");
  std::string title;
  auto caps = execute(*cli, "core.capabilities");
  for (const auto& d : caps["data"]["commands"])
    if (d["id"] == "plugin.dup.who") title = d["title"];
  EXPECT_EQ(title, "From dup") << caps.dump();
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

// Checks of a parser plugin wait for the interface one at a time: a crowd of requests to switch
// it on holds no thread each, and all are answered once the interface leaves.
TEST_F(ParserHost, ParserChecksWaitingForTheInterfaceHoldNoThreads) {
  constexpr int kCrowd = 200;
  prepare();
  auto events = attach_ui();
  register_parser(*raw("ui"));
  std::vector<std::unique_ptr<RawConn>> crowd;
  for (int i = 0; i < kCrowd; ++i) {
    crowd.push_back(raw("ui"));
    ASSERT_TRUE(crowd.back()->send(
        json{{"id", 7}, {"method", "parser.enable"}, {"params", {{"providerId", "plugin.pp.read"}}}}
            .dump() +
        "\n"));
  }
  ASSERT_TRUE(next_event(*events, "parser.invoke").is_object());
  EXPECT_TRUE(eventually([&] { return host_threads() < 24; })) << host_threads() << " threads";
  events.reset();
  for (int i = 0; i < kCrowd; ++i) {
    SCOPED_TRACE(i);
    auto line = crowd[i]->lines().line(10s);
    ASSERT_TRUE(line);
    EXPECT_EQ(json::parse(*line)["ok"], false) << *line;
  }
  EXPECT_FALSE(fs::exists(ledger_ / ".ledger" / "parser.json"));
}

// The interface leaving while a load waits for its parser plugin: the parser goes off without
// waiting for the bus, so while the load finishes with the built-in reader every connection is
// served, new ones included.
TEST_F(ParserHost, TheInterfaceLeavingDuringALoadThroughItsParserHoldsUpNobody) {
  start();
  auto ui = raw("ui");
  ASSERT_EQ(execute(*ui, "core.init_ledger", {{"root", ledger_.string()}, {"day", "2024-01-01"}})
                .value("ok", false),
            true);
  {
    // Large enough that reading it takes a good while longer than a few requests.
    std::ofstream main(ledger_ / "main.bean", std::ios::app);
    main << "2020-01-01 open Assets:Bank CNY\n2020-01-01 open Expenses:Food CNY\n";
    for (int i = 0; i < 150000; ++i) {
      main << "2024-01-02 * \"Lunch " << i
           << "\"\n  Expenses:Food  1.00 CNY\n  Assets:Bank  -1.00 CNY\n";
    }
  }
  auto events = attach_ui();
  register_parser(*raw("ui"));
  auto enabled = ui_call("parser.enable", {{"providerId", "plugin.pp.read"}});
  ASSERT_EQ(enabled["data"]["active"], "plugin.pp.read") << enabled.dump();
  auto probe = raw("ui");
  auto loader = raw("ui");
  ASSERT_TRUE(loader->send(
      json{{"id", 9},
           {"method", "execute"},
           {"params", {{"command", "core.load"}, {"input", {{"root", ledger_.string()}}}}}}
          .dump() +
      "\n"));
  ASSERT_TRUE(next_event(*events, "parser.invoke", 60s).is_object());

  events.reset();
  // The parser is off as soon as the host has seen the interface go ...
  ASSERT_TRUE(eventually([&] {
    return probe->call(next_id_++, "parser.status", nullptr)["data"]["active"].is_null();
  }));
  // ... and connections are served while the load still runs: not one byte of its answer yet.
  auto answering = [&] {
    char byte;
    return ::recv(loader->lines().fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  };
  EXPECT_FALSE(answering()) << "the load ended before anyone was served";
  auto newcomer = raw("cli");
  EXPECT_EQ(execute(*newcomer, "core.host_status")["ok"], true);
  EXPECT_FALSE(answering()) << "the load ended before anyone was served";
  auto loaded = loader->lines().line(60s);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(json::parse(*loaded)["ok"], true) << loaded->substr(0, 300);
}

}  // namespace
}  // namespace tarnwick::e2e
