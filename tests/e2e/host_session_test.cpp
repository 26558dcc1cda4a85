// The host end to end: start-up, a user interface's session with change events, caller rights of
// outside clients, approvals and the audit trail, over the real socket.

#include <sys/stat.h>

#include "host_harness.h"

namespace tarnwick::e2e {
namespace {

using json = nlohmann::json;
using ledger_commands::descriptor::Scope;

// Checks two layers: the call got a response at all, then the response reports success. Failures
// are recorded without stopping the test. A failed call, or a response without data, gives a null
// json; indexing that by key yields null again, so a caller's comparison fails instead of
// crashing.
json ok_data(ostrel::client::HostClient& c, const std::string& command, const json& input) {
  auto r = c.execute(command, input);
  EXPECT_TRUE(r.has_value());
  // EXPECT_TRUE doesn't leave the function, so this return keeps the lines below from
  // dereferencing an empty result.
  if (!r) return nullptr;
  EXPECT_TRUE(r->response.ok) << command << ": "
                              << (r->response.error ? r->response.error->message : "");
  return r->response.data.value_or(json());
}

// Joins code and message so that one comparison checks both; a response without an error gives
// "none".
std::string error_of(const ostrel::protocol::Response& r) {
  return r.response.error ? r.response.error->code + ": " + r.response.error->message : "none";
}

// Uses the two accounts the session test opens on 2024-01-01, so it can be added only after them.
// json::array() keeps the tags an empty array, where bare braces would give null.
const json kEntry = {{"account", "Expenses:Food"},
                     {"description", "Lunch"},
                     {"amount", {{"value", "12.50"}, {"currency", "CNY"}}},
                     {"date", "2024-01-05"},
                     {"counterAccount", "Assets:Bank"},
                     {"tags", json::array()}};

using HostSession = HostSandbox;

TEST_F(HostSession, ReadyLineTokenAndSocketFiles) {
  json ready = start();
  // Compared as text, so key order and spacing count as well as values. dump() quotes and escapes
  // the paths.
  const std::string expected = R"({"apiVersion":1,"endpoint":)" + json(socket().string()).dump() +
                               R"(,"event":"host.ready","pid":)" + std::to_string(host_->pid()) +
                               R"(,"root":)" + json(ledger_.string()).dump() + "}";
  EXPECT_EQ(ready_text_, expected);

  const auto token_file = ostrel::endpoint::token_path(state_dir());
  const std::string tok = read_file(token_file);
  EXPECT_EQ(tok.size(), 64u);
  // npos means no character falls outside the set; an uppercase digit would fail too.
  EXPECT_EQ(tok.find_first_not_of("0123456789abcdef"), std::string::npos) << tok;
  struct stat st {};
  ASSERT_EQ(::stat(token_file.c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// One client does all the writing while a second, subscribed before the first write, sees the
// events, so they must cross connections.
TEST_F(HostSession, UiSessionAnnouncesEveryWriteAndNoRead) {
  start();
  auto ui = connect("ui");
  auto watcher = connect("cli");
  ASSERT_TRUE(watcher.subscribe().has_value());

  // Nothing is loaded yet: reads fail, the host's own status answers.
  auto accounts = ui.execute("core.accounts", json::object());
  // A refused command still arrives as a response; this checks delivery, the next line the
  // refusal.
  ASSERT_TRUE(accounts);
  EXPECT_EQ(error_of(*accounts), "ledger_not_loaded: 尚未打开账本，请先执行 core.load");
  json status = ok_data(ui, "core.host_status", json::object());
  EXPECT_EQ(status["ledgerLoaded"], false);
  EXPECT_EQ(status["jobsRunning"], 0);
  EXPECT_EQ(status["endpoint"], socket().string());

  // Another root, and a dry run, are refused.
  auto other = ui.execute("core.load", {{"root", "/somewhere/else"}});
  ASSERT_TRUE(other);
  EXPECT_EQ(error_of(*other), "invalid_argument: 账本根目录与宿主不一致，请连接该账本的宿主");
  // dryRun sits beside the command, not inside its input, hence the raw request.
  auto dry = ui.request("execute", {{"command", "core.accounts"}, {"dryRun", true}});
  ASSERT_TRUE(dry);
  EXPECT_EQ(error_of(*dry), "command_unavailable: dry-run 尚未接入命令面");

  // The trailing "/./" spells the same folder differently and must still be accepted as the host's
  // root.
  ok_data(ui, "core.init_ledger", {{"root", ledger_.string() + "/./"}, {"day", "2024-01-01"}});
  ok_data(ui, "core.load", {{"root", ledger_.string()}});
  ok_data(ui, "core.create_account",
          {{"account", "Assets:Bank"},
           {"currencies", {"CNY"}},
           {"day", "2024-01-01"},
           {"metadata", json::object()}});
  ok_data(ui, "core.create_account",
          {{"account", "Expenses:Food"},
           {"currencies", {"CNY"}},
           {"day", "2024-01-01"},
           {"metadata", json::object()}});
  // These reads sit between writes, so a stray event from one would turn up where core.add_entry
  // is expected.
  ok_data(ui, "core.accounts", json::object());
  ok_data(ui, "core.file_read", {{"path", "main.bean"}});
  ok_data(ui, "core.add_entry", kEntry);
  ok_data(ui, "core.calibrate",
          {{"account", "Assets:Bank"},
           {"day", "2024-01-31"},
           {"real", {{"value", "100"}, {"currency", "CNY"}}},
           {"splits", json::array()},
           {"padRemainder", true}});
  EXPECT_EQ(ok_data(ui, "core.host_status", json::object())["ledgerLoaded"], true);

  // Five writes give six events in this order: core.calibrate sends ledger.calibrated, then
  // ledger.changed. core.load sends none.
  const std::vector<std::pair<std::string, json>> expected = {
      {"ledger.changed", {{"command", "core.init_ledger"}}},
      {"ledger.changed", {{"command", "core.create_account"}}},
      {"ledger.changed", {{"command", "core.create_account"}}},
      {"ledger.changed", {{"command", "core.add_entry"}}},
      {"ledger.calibrated", {{"command", "core.calibrate"}}},
      {"ledger.changed", {{"command", "core.calibrate"}}},
  };
  for (const auto& [name, data] : expected) {
    auto event = watcher.read_event();
    ASSERT_TRUE(event) << event.error().message();
    EXPECT_EQ(event->event, name);
    EXPECT_EQ(event->data, data);
  }
  // No event was sent for the reads: a status request comes back with nothing queued before it.
  auto after = watcher.execute("core.host_status", json::object());
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->response.ok);
  auto shutdown = watcher.shutdown_handle();
  ASSERT_TRUE(shutdown);
  shutdown->close();
  // With its connection closed, the watcher must get an error here, not an event or a success
  // value.
  auto end = watcher.read_event();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "宿主不可用：宿主连接已关闭");
}

}  // namespace
}  // namespace tarnwick::e2e
