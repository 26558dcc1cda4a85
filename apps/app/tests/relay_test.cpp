/*
 * Checks how shell commands travel to a ledger host and how its answers and events come back. A
 * FakeHost serves a temporary ledger, load_ledger attaches the shell to it, and later commands
 * become "execute" requests whose order and content the tests read back from the host. Several
 * tests stop or replace the host to pin when the shell reloads, retries or gives up. Counts of
 * connections, requests and plugin-registry-reset events show whether anything was sent twice. The
 * host has to be listening before load_ledger, because the fixture makes starting a program fail.
 */
#include "corvane_app_lib/relay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_host.h"
#include "test_shell.h"

namespace corvane_app_lib::testing {
namespace {

namespace fs = std::filesystem;
using ledger_commands::bus::CommandResponse;
using ledger_commands::error::CommandError;
using nlohmann::json;
using ostrel::protocol::Request;

const json kLoadData = {{"accounts", json::array()},
                        {"diagnostics", json::array()},
                        {"files", json::array({"main.bean"})},
                        {"root", "/r"}};
// Differs from kFileWriteData only in padRemoved: file writes answer without it.
const json kWriteData = {
    {"autoPadded", json::array()}, {"diagnostics", json::array()}, {"padRemoved", false}};
const json kFileWriteData = {{"autoPadded", json::array()}, {"diagnostics", json::array()}};

// Answers every command with data of the right shape.
CommandResponse well_behaved(const Request& r) {
  // A request without a command name gets the empty string and falls through to the last return.
  const std::string command = r.params.value("command", "");
  if (command == "core.load") return CommandResponse::success(kLoadData);
  if (command == "core.accounts" || command == "core.entries") {
    return CommandResponse::success(json::array());
  }
  if (command == "core.balance") {
    return CommandResponse::success({{"currency", "CNY"}, {"value", "0"}});
  }
  if (command == "core.file_read") {
    return CommandResponse::success({{"fingerprint", "f"}, {"path", "a"}, {"text", ""}});
  }
  // The prefix also matches core.file_read, so that command has to be handled first.
  if (command.rfind("core.file_", 0) == 0) return CommandResponse::success(kFileWriteData);
  return CommandResponse::success(kWriteData);
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/app-relay-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ledger_ = dir_ / "ledger";
    fs::create_directories(ledger_);
    ::setenv("TARNWICK_HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    // Tests here only ever adopt the scripted host: starting a program must fail.
    const fs::path not_a_program = dir_ / "not-a-program";
    // The temporary stream is closed at the end of this statement, so the file is written before
    // its permissions are cut.
    std::ofstream(not_a_program) << "x";
    // permissions replaces the whole mode by default, leaving owner read and no execute bit.
    fs::permissions(not_a_program, fs::perms::owner_read);
    ::setenv("TARNWICK_HOST_BIN", not_a_program.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The "execute" requests the host received, as {"command", "confirmed", "input"} objects.
  static std::vector<json> executed(const FakeHost& host) {
    // Other request kinds such as "close" are left out, so counts taken from this list cover
    // commands only.
    std::vector<json> out;
    for (auto& r : host.requests("execute")) out.push_back(r.params);
    return out;
  }
  fs::path dir_;
  fs::path ledger_;
};

TEST_F(RelayTest, AdaptersSendTheirInputsUnchangedAndNeverConfirmed) {
  FakeHost host(ledger_, well_behaved);
  TestShell shell;
  // load_ledger attaches and sends core.load, so the record already holds one request when the
  // cases begin.
  ASSERT_TRUE(shell.call("load_ledger", json{{"root", ledger_.string()}}).ok);
  // An optional argument left out is sent as null, as with since and expectedFingerprint. Values
  // pass untouched: " A " keeps its spaces, an empty currency stays empty and "../x" reaches the
  // host as it is.
  struct Case {
    const char* command;
    json args;
    const char* core;
    json input;
  } cases[] = {
      {"accounts", json::object(), "core.accounts", json::object()},
      {"entries", {{"account", "A"}}, "core.entries", {{"account", "A"}, {"since", nullptr}}},
      {"entries",
       {{"account", "A"}, {"since", nullptr}},
       "core.entries",
       {{"account", "A"}, {"since", nullptr}}},
      {"entries",
       {{"account", " A "}, {"since", "2024-01-01"}},
       "core.entries",
       {{"account", " A "}, {"since", "2024-01-01"}}},
      {"balance",
       {{"account", "A"}, {"asOf", "2024-01-01"}, {"currency", ""}},
       "core.balance",
       {{"account", "A"}, {"asOf", "2024-01-01"}, {"currency", ""}}},
      {"plugin_file_read", {{"path", "../x"}}, "core.file_read", {{"path", "../x"}}},
      {"plugin_file_write",
       {{"path", "a.bean"}, {"text", "t"}},
       "core.file_write",
       {{"expectedFingerprint", nullptr}, {"path", "a.bean"}, {"text", "t"}}},
      {"plugin_file_write",
       {{"path", "a.bean"}, {"text", "t"}, {"expectedFingerprint", "fp"}},
       "core.file_write",
       {{"expectedFingerprint", "fp"}, {"path", "a.bean"}, {"text", "t"}}},
      {"plugin_file_delete", {{"path", "a.bean"}}, "core.file_delete", {{"path", "a.bean"}}},
      {"plugin_file_rename",
       {{"from", "a"}, {"to", "b"}},
       "core.file_rename",
       {{"from", "a"}, {"to", "b"}}},
      {"execute_command", {{"id", "core.nothing"}, {"input", nullptr}}, "core.nothing", nullptr},
      // A record input goes in its own JSON form: keys it does not have are not passed on.
      {"remove_pad",
       {{"input", {{"account", "A"}, {"day", "2024-01-31"}, {"currency", "CNY"}, {"extra", 1}}}},
       "core.remove_pad",
       {{"account", "A"}, {"currency", "CNY"}, {"day", "2024-01-31"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto r = shell.call(c.command, c.args);
    auto sent = executed(host);
    ASSERT_FALSE(sent.empty());
    // The record grows over the loop, so the last entry belongs to the current case.
    EXPECT_EQ(sent.back()["command"], c.core);
    EXPECT_EQ(sent.back()["confirmed"], false);
    // The field has to be absent, not present with the value false.
    EXPECT_FALSE(sent.back().contains("dryRun"));
    EXPECT_EQ(sent.back()["input"], c.input);
    EXPECT_TRUE(r.ok) << r.value;
  }
}

TEST_F(RelayTest, HostAnswersBecomeRecordsOrErrors) {
  json next;  // what the scripted host answers to the next command
  std::mutex m;
  // next and m are captured by reference and declared before the host, so they are destroyed after
  // it.
  FakeHost host(ledger_, [&](const Request& r) {
    // Loading is answered apart from next, so that attaching works before any case has set it.
    if (r.params.value("command", "") == "core.load") return CommandResponse::success(kLoadData);
    std::lock_guard<std::mutex> lock(m);
    auto parsed = ledger_core::json::decode<CommandResponse>(next);
    return parsed ? *parsed : CommandResponse::success(nullptr);
  });
  TestShell shell;
  ASSERT_TRUE(shell.call("load_ledger", json{{"root", ledger_.string()}}).ok);
  const json failed_with_details = {
      {"ok", false},
      {"diagnostics", json::array()},
      {"warnings", json::array()},
      {"error", {{"code", "account_closed"}, {"message", "账户已关闭"}, {"details", {{"a", 1}}}}}};
  // For accounts, warnings on a success are dropped and a failure keeps its code and message but
  // not its details. A failure without an error, a success without data and data of the wrong type
  // (a map where a list is needed) each become internal_error with their own message.
  struct Case {
    const char* command;
    json host_answer;
    bool ok;
    json answer;
  } cases[] = {
      {"accounts",
       {{"ok", true},
        {"data", json::array()},
        {"diagnostics", json::array()},
        {"warnings", json::array({"w"})}},
       true,
       json::array()},
      {"accounts", failed_with_details, false, api_error("account_closed", "账户已关闭")},
      {"accounts",
       {{"ok", false}, {"diagnostics", json::array()}, {"warnings", json::array()}},
       false,
       api_error("internal_error", "命令失败但没有错误信息")},
      {"accounts",
       {{"ok", true}, {"diagnostics", json::array()}, {"warnings", json::array()}},
       false,
       api_error("internal_error", "命令没有返回数据")},
      {"accounts",
       {{"ok", true},
        {"data", {{"x", 1}}},
        {"diagnostics", json::array()},
        {"warnings", json::array()}},
       false,
       api_error("internal_error", "命令输出无法解析：invalid type: map, expected a sequence")},
      // The raw command answers the host's response itself, failures included.
      {"execute_command", failed_with_details, true, failed_with_details},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host_answer.dump());
    {
      // The lock must be released before shell.call: the handler takes m to answer, and the call
      // waits for that answer.
      std::lock_guard<std::mutex> lock(m);
      next = c.host_answer;
    }
    json args = std::string(c.command) == "execute_command"
                    ? json{{"id", "core.unknown"}, {"input", json::object()}}
                    : json::object();
    auto r = shell.call(c.command, args);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.value, c.answer);
  }
  // A failed command is never retried: one connection pair, one load.
  EXPECT_EQ(host.connections(), 2);
}

TEST_F(RelayTest, AClosedConnectionReattachesReloadsAndRetriesOnce) {
  auto first = std::make_unique<FakeHost>(ledger_, well_behaved);
  TestShell shell;
  ASSERT_TRUE(shell.call("load_ledger", json{{"root", ledger_.string()}}).ok);
  // Attaching announces one reset; the reattachment below brings the second.
  EXPECT_EQ(shell.handle().events_named("plugin-registry-reset").size(), 1u);
  // Both hosts serve the same ledger, so the first is stopped before the second is created.
  first->stop();
  FakeHost second(ledger_, well_behaved);

  // The loss stays hidden from the caller: this one call attaches to the new host, reloads the
  // ledger and sends the command.
  auto r = shell.call("accounts");
  ASSERT_TRUE(r.ok) << r.value;
  auto sent = executed(second);
  // The new host has loaded nothing yet, so a reload with the root remembered from the first load
  // has to precede the command.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["command"], "core.load");
  EXPECT_EQ(sent[0]["input"], json({{"root", ledger_.string()}}));
  EXPECT_EQ(sent[1]["command"], "core.accounts");
  EXPECT_TRUE(shell.handle().wait_for("plugin-registry-reset", 2));

  // "core.load" as the command itself goes once, with the caller's input.
  second.stop();
  FakeHost third(ledger_, well_behaved);
  // The added "/." tells the caller's text apart from the remembered root. A separate reload would
  // make two requests, the first with the plain root.
  ASSERT_TRUE(shell.call("load_ledger", json{{"root", ledger_.string() + "/."}}).ok);
  sent = executed(third);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["input"], json({{"root", ledger_.string() + "/."}}));
}

TEST_F(RelayTest, TheHostsRefusalOfALineTooLongIsAnAnswerNotALostHost) {
  // The host refuses a line it cannot take with id 0 and ends the connection.
  FakeHost host(ledger_, well_behaved);
  // nullopt leaves a request to the normal handler, so only core.file_write gets the raw line.
  host.misbehave([](const Request& r) -> std::optional<FakeHost::RawAnswer> {
    if (r.params.value("command", "") != "core.file_write") return std::nullopt;
    return FakeHost::RawAnswer{
        R"({"id":0,"ok":false,"diagnostics":[],"warnings":[],"error":{"code":"payload_too_large","message":"IPC 单帧超过 8388608 字节"}})"
        "\n",
        true};
  });
  TestShell shell;
  ASSERT_TRUE(shell.call("load_ledger", json{{"root", ledger_.string()}}).ok);
  auto r = shell.call("plugin_file_write", json{{"path", "a.bean"}, {"text", "x"}});
  EXPECT_EQ(r.value, api_error("payload_too_large", "IPC 单帧超过 8388608 字节"));
  // Not sent again, no reload: the next command goes on a new connection to the same host.
  auto next = shell.call("accounts");
  ASSERT_TRUE(next.ok) << next.value;
  auto sent = executed(host);
  // These are load, write and accounts. Treating the closed connection as a lost host, as in the
  // previous test, would have added a second load and a second write.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1]["command"], "core.file_write");
  EXPECT_EQ(sent[2]["command"], "core.accounts");
  EXPECT_EQ(shell.handle().events_named("plugin-registry-reset").size(), 1u);
  EXPECT_EQ(host.connections(), 3);  // request and events, then the new request connection
}

TEST_F(RelayTest, AReloadRefusedWithoutAnErrorIsReported) {
  auto first = std::make_unique<FakeHost>(ledger_, well_behaved);
  TestShell shell;
  ASSERT_TRUE(shell.call("load_ledger", json{{"root", ledger_.string()}}).ok);
  first->stop();
  FakeHost second(ledger_, [](const Request& r) {
    if (r.params.value("command", "") == "core.load") {
      CommandResponse bare;
      return bare;  // not ok, no error
    }
    return well_behaved(r);
  });
  auto r = shell.call("accounts");
  // The reply holds no error to pass on, so the shell supplies its own and stops before the
  // command.
  EXPECT_EQ(r.value, api_error("internal_error", "重新加载账本失败"));
  EXPECT_EQ(executed(second).size(), 1u);  // the command itself was not sent
}

TEST_F(RelayTest, EventsReachTheWebviewUnderTheirNamesAfterOneReset) {
  FakeHost host(ledger_, well_behaved);
  TestShell shell;
  ASSERT_TRUE(shell.call("load_ledger", json{{"root", ledger_.string()}}).ok);
  // Only approval.request, plugin.invoke and parser.invoke have webview names of their own. The
  // other three go out as ledger-changed, wrapped with their event name so that a listener can
  // tell them apart.
  host.push_event("ledger.changed", {{"command", "core.add_entry"}});
  host.push_event("job.progress", {{"jobId", 1}, {"progress", 0.5}});
  host.push_event("approval.request", {{"requestId", 7}, {"command", "core.add_entry"}});
  host.push_event("plugin.invoke", {{"requestId", 8}});
  host.push_event("parser.invoke", {{"requestId", 9}});
  host.push_event("something.else", nullptr);
  ASSERT_TRUE(shell.handle().wait_for("parser-invoke"));
  // The third ledger-changed comes from something.else, the last event pushed, so once it is here
  // the list is complete.
  ASSERT_TRUE(shell.handle().wait_for("ledger-changed", 3));
  auto events = shell.handle().events();
  // One reset plus the six pushed events, in the order they were pushed.
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[0].name, "plugin-registry-reset");
  EXPECT_EQ(events[0].payload, json::object());
  EXPECT_EQ(events[1].name, "ledger-changed");
  // dump() compares the exact text, and object keys are sorted, so data stands before event.
  EXPECT_EQ(events[1].payload.dump(),
            R"({"data":{"command":"core.add_entry"},"event":"ledger.changed"})");
  EXPECT_EQ(events[2].payload["event"], "job.progress");
  EXPECT_EQ(events[3].name, "approval-request");
  // There is no wrapper here: the payload is the host's data itself.
  EXPECT_EQ(events[3].payload, json({{"requestId", 7}, {"command", "core.add_entry"}}));
  EXPECT_EQ(events[4].name, "plugin-invoke");
  EXPECT_EQ(events[5].name, "parser-invoke");
  // A null payload is kept as "data":null, not left out.
  EXPECT_EQ(events[6].payload.dump(), R"({"data":null,"event":"something.else"})");
}

TEST_F(RelayTest, ARefusedSubscriptionLeavesTheHostAttachedWithoutEvents) {
  FakeHost host(ledger_, well_behaved);
  // Set before load_ledger, since the subscription is asked for while attaching.
  host.refuse_subscribe();
  TestShell shell;
  ASSERT_TRUE(shell.call("load_ledger", json{{"root", ledger_.string()}}).ok);
  EXPECT_TRUE(shell.call("accounts").ok);
  // Not even the reset that otherwise follows an attachment is sent.
  EXPECT_TRUE(shell.handle().events().empty());
}

TEST_F(RelayTest, AnotherRootOnlyDisconnectsAnAdoptedHost) {
  const fs::path other_root = dir_ / "other";
  fs::create_directories(other_root);
  FakeHost first(ledger_, well_behaved);
  FakeHost second(other_root, well_behaved);
  TestShell shell;
  ASSERT_TRUE(shell.call("load_ledger", json{{"root", ledger_.string()}}).ok);
  // The same root written differently keeps the attachment.
  const fs::path relative = fs::relative(ledger_, fs::current_path());
  // Both spellings name the ledger already attached, so they load it again over the existing
  // connections.
  for (const std::string& same : {ledger_.string() + "/./", relative.string()}) {
    ASSERT_TRUE(shell.call("load_ledger", json{{"root", same}}).ok);
  }
  EXPECT_EQ(first.connections(), 2);
  // There is one load for each load_ledger call: the first, the "/./" form and the relative path.
  EXPECT_EQ(first.requests("execute").size(), 3u);
  // The root is kept as it was last written, not in a canonical form.
  EXPECT_EQ(shell.state().scheduler_root(), relative.string());

  ASSERT_TRUE(shell.call("load_ledger", json{{"root", other_root.string()}}).ok);
  // The event connection of the first host was closed with a close request.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The close request may arrive after load_ledger has returned, so the test polls for up to five
  // seconds instead of checking at once.
  while (first.requests("close").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(first.requests("close").size(), 1u);

  // Registration relays reach only the host of their own root.
  auto none = commands::request_current_host(shell.state(), ledger_.string(), "parser.status",
                                             json::object());
  // The two layers differ: the outer result says that the call did not fail, the empty inner one
  // that no host is attached for this root.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto some = commands::request_current_host(shell.state(), other_root.string(), "parser.status",
                                             json::object());
  ASSERT_TRUE(some);
  ASSERT_TRUE(some->has_value());
  // The first host still serves ledger_, yet nothing reaches it, because the shell is now attached
  // to the other root.
  EXPECT_EQ(first.requests("parser.status").size(), 0u);
  EXPECT_EQ(second.requests("parser.status").size(), 1u);
}

}  // namespace
}  // namespace corvane_app_lib::testing
