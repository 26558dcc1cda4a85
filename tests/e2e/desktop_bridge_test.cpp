// The desktop application's host bridge with the real ostrel: attaching, adopting and replacing
// hosts, the reconnect after a killed host, and host events reaching the webview.

#include <signal.h>

#include <future>

#include "corvane_app_lib/commands.h"
#include "host_harness.h"
#include "test_shell.h"

namespace tarnwick::e2e {
namespace {

using corvane_app_lib::testing::api_error;
using corvane_app_lib::testing::CallResult;
using corvane_app_lib::testing::TestShell;
using json = nlohmann::json;

// init_ledger below opens exactly these two accounts in CNY, so the entry fits any ledger it
// makes. The last test sends the entry with no ledger open.
const json kEntry = {{"account", "Expenses:Food"},
                     {"description", "Lunch"},
                     {"amount", {{"value", "12.50"}, {"currency", "CNY"}}},
                     {"date", "2024-01-05"},
                     {"counterAccount", "Assets:Bank"},
                     {"tags", json::array()}};

class DesktopBridge : public HostSandbox {
 protected:
  void SetUp() override {
    // The sandbox is prepared first and the variable is set after it with overwrite on, so an
    // inherited value cannot choose another host program.
    HostSandbox::SetUp();
    ::setenv("TARNWICK_HOST_BIN", OSTREL_BIN, 1);
  }
  // The pid of the attached host's process when this application started it.
  static std::optional<pid_t> child_pid(TestShell& shell) {
    auto guard = corvane_app_lib::commands::lock_state(shell.state());
    // Empty in three cases: the state lock was not obtained, no host is attached, or the attached
    // host was adopted and so has no child. The guard keeps the state locked while slot and child
    // are read.
    if (!guard || !guard->slot() || !guard->slot()->child) return std::nullopt;
    return guard->slot()->child->id();
  }
  static bool attached(TestShell& shell) {
    // True for an adopted host as well as for a started one; child_pid() tells the two apart.
    auto guard = corvane_app_lib::commands::lock_state(shell.state());
    return guard && guard->slot().has_value();
  }
  // A process that has ended keeps its /proc entry until its parent waits for it, so false means
  // reaped and not just dead.
  static bool alive(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }
  // Creates the ledger through the application itself.
  void init_ledger(TestShell& shell, const fs::path& root) {
    // A failed ASSERT returns from this helper only; the calling test carries on with its next
    // line.
    auto r =
        shell.call("init_ledger", {{"input", {{"root", root.string()}, {"day", "2024-01-01"}}}});
    ASSERT_TRUE(r.ok) << r.value;
    // create_account names no root in its input, so the ledger has to be open before the loop.
    auto l = shell.call("load_ledger", {{"root", root.string()}});
    ASSERT_TRUE(l.ok) << l.value;
    // Each pass is one write. HostEventsReachTheWebview counts on there being two of them.
    for (const char* account : {"Assets:Bank", "Expenses:Food"}) {
      auto c = shell.call("create_account", {{"input",
                                              {{"account", account},
                                               {"currencies", json::array({"CNY"})},
                                               {"day", "2024-01-01"},
                                               {"metadata", json::object()}}}});
      ASSERT_TRUE(c.ok) << c.value;
    }
  }
  json host_status(TestShell& shell) {
    auto r = shell.call("execute_command", {{"id", "core.host_status"}, {"input", json::object()}});
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(r.ok) << r.value;
    return r.value["data"];
  }
};

TEST_F(DesktopBridge, OneHostPerRootWrittenAnyWayAndAnotherRootReapsIt) {
  TestShell shell;
  init_ledger(shell, ledger_);
  auto pid = child_pid(shell);
  ASSERT_TRUE(pid.has_value());

  const fs::path relative = fs::relative(ledger_, fs::current_path());
  // Three spellings of one folder: absolute, with a redundant "/./", and relative to the current
  // directory. Each must lead back to the host that init_ledger started.
  for (const std::string& root : {ledger_.string(), ledger_.string() + "/./", relative.string()}) {
    SCOPED_TRACE(root);
    auto r = shell.call("load_ledger", {{"root", root}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["root"], ledger_.string());
    EXPECT_EQ(child_pid(shell), pid);
    // The scheduler keeps the root as the caller wrote it, while the answer above gives the
    // normalized path.
    EXPECT_EQ(shell.state().scheduler_root(), root);
  }
  // One request connection and one event connection, one reset for the one attachment.
  EXPECT_EQ(host_status(shell)["clients"], 2);
  EXPECT_EQ(shell.handle().events_named("plugin-registry-reset").size(), 1u);

  const fs::path other = make_temp_dir("ostrel-other");
  init_ledger(shell, other);
  EXPECT_NE(child_pid(shell), pid);
  // Checked without waiting, so the old process must already be reaped when the calls that
  // attached the other root return.
  EXPECT_FALSE(alive(*pid)) << "the replaced host was not reaped";
  // The application lets go of its host before the folder is deleted. The error code keeps a
  // failed delete from throwing.
  shell.state().release_host();
  std::error_code ec;
  fs::remove_all(other, ec);
}

TEST_F(DesktopBridge, ARunningHostIsAdoptedAndOutlivesTheApplication) {
  {
    // This application only creates the ledger. It is destroyed at the end of the block, so the
    // host started next belongs to the test.
    TestShell creator;
    init_ledger(creator, ledger_);
  }
  start();
  const pid_t pid = host_->pid();
  // A client of our own, there before the application leaves: the host stops a second after its
  // last client goes, and this test must not race that second.
  std::optional<ostrel::client::HostClient> cli;
  {
    TestShell shell;
    auto r = shell.call("load_ledger", {{"root", ledger_.string()}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_TRUE(attached(shell));
    // Attached but without a child is what marks an adopted host; the pid check below shows that
    // it is the one from start().
    EXPECT_FALSE(child_pid(shell).has_value());
    EXPECT_EQ(host_status(shell)["pid"], pid);
    auto connected = ostrel::client::HostClient::connect_at(ledger_, state_dir(), "cli");
    ASSERT_TRUE(connected.has_value()) << connected.error().message();
    // Moved out to the enclosing scope so that the connection outlives the application.
    cli.emplace(std::move(*connected));
  }
  // The application is gone; its host is not, and it still serves.
  EXPECT_TRUE(alive(pid));
  auto answer = cli->execute("core.host_status", json::object());
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_TRUE(answer->response.ok);
  EXPECT_EQ(answer->response.data.value_or(json())["pid"], pid);
}

TEST_F(DesktopBridge, AHostProgramSettingNamingAFolderIsIgnored) {
  ::setenv("TARNWICK_HOST_BIN", home_.c_str(), 1);
  TestShell shell;
  init_ledger(shell, ledger_);
  // A child pid proves that the application still found a program and started it, although the
  // variable names a directory.
  EXPECT_TRUE(child_pid(shell).has_value());
}

TEST_F(DesktopBridge, AKilledHostIsReplacedOnTheNextCommand) {
  TestShell shell;
  init_ledger(shell, ledger_);
  ASSERT_TRUE(shell.call("load_ledger", {{"root", ledger_.string()}}).ok);
  ASSERT_TRUE(shell.call("add_entry", {{"input", kEntry}}).ok);
  const json before = shell.call("accounts").value;
  // With an empty list, the comparison after the kill would also pass for a host that had loaded
  // nothing.
  ASSERT_TRUE(before.is_array() && !before.empty()) << before;
  const pid_t first = *child_pid(shell);
  // SIGKILL cannot be caught, so the host has no chance to say goodbye to its clients.
  ASSERT_EQ(::kill(first, SIGKILL), 0);

  // The new host starts without a ledger: the answer proves the reload went first.
  auto r = shell.call("accounts");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, before);
  EXPECT_NE(child_pid(shell), first);
  // One reset for each attachment: the first host gave 1 and its replacement makes 2. The second
  // kill below brings the count to 3.
  EXPECT_TRUE(shell.handle().wait_for("plugin-registry-reset", 2));

  // "core.load" as the command itself after a kill.
  ASSERT_EQ(::kill(*child_pid(shell), SIGKILL), 0);
  auto load = shell.call("load_ledger", {{"root", ledger_.string()}});
  ASSERT_TRUE(load.ok) << load.value;
  EXPECT_TRUE(shell.handle().wait_for("plugin-registry-reset", 3));
}

TEST_F(DesktopBridge, HostEventsReachTheWebview) {
  TestShell shell;
  init_ledger(shell, ledger_);
  ASSERT_TRUE(shell.call("load_ledger", {{"root", ledger_.string()}}).ok);
  ASSERT_TRUE(shell.call("add_entry", {{"input", kEntry}}).ok);
  // Events arrive apart from the command answers, so the list is copied only once the fourth
  // change is in. The load_ledger calls add nothing to that count.
  ASSERT_TRUE(shell.handle().wait_for("ledger-changed", 4));  // init, 2 accounts, entry
  auto events = shell.handle().events();
  ASSERT_FALSE(events.empty());
  // The reset for the new attachment must come before any event of the ledger itself.
  EXPECT_EQ(events.front().name, "plugin-registry-reset");
  EXPECT_EQ(events.back().name, "ledger-changed");
  EXPECT_EQ(events.back().payload.dump(),
            R"({"data":{"command":"core.add_entry"},"event":"ledger.changed"})");

  // An outside client's write asks the user through the attached application.
  auto cli = connect("cli", {ledger_commands::descriptor::Scope::LedgerWrite});
  // The call stays open until someone decides on the approval, so it runs on its own thread.
  // Waiting for it here would block the answer sent below.
  auto outside =
      std::async(std::launch::async, [&] { return cli.execute("core.add_entry", kEntry); });
  ASSERT_TRUE(shell.handle().wait_for("approval-request"));
  const json request = shell.handle().events_named("approval-request").front().payload;
  EXPECT_EQ(request["command"], "core.add_entry");
  auto reply = connect("ui");
  // The requestId ties the decision to the waiting write. It comes from a separate "ui" connection
  // and not from the application.
  auto answered =
      reply.request("approval.result", {{"approved", false}, {"requestId", request["requestId"]}});
  ASSERT_TRUE(answered && answered->response.ok);
  auto refused = outside.get();
  // The exchange itself succeeds and gives a value; the refusal shows only in the response's ok
  // flag.
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->response.ok);

  // Releasing the host does not wait for another event.
  const auto before = std::chrono::steady_clock::now();
  shell.state().release_host();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_FALSE(attached(shell));
}

TEST_F(DesktopBridge, ASlowHostStartDoesNotDelayASynchronousCommand) {
  TestShell shell;
  auto slow =
      shell.start("init_ledger", {{"input", {{"root", ledger_.string()}, {"day", "2024-01-01"}}}});
  auto quick = shell.start("jobs_watch", {{"root", ledger_.string()}});
  // A zero wait only polls: the answer must be there by the time start() returns, whatever the
  // ledger command started before it is doing.
  ASSERT_EQ(quick.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(quick.get().answers, 1);
  EXPECT_TRUE(slow.get().ok) << slow.get().value;
}

TEST_F(DesktopBridge, CommandsWithoutALedgerStartNoHost) {
  TestShell shell;
  EXPECT_TRUE(shell.call("capabilities").ok);
  // Refused with the application's own error record, before any host is started for it.
  EXPECT_EQ(shell.call("add_entry", {{"input", kEntry}}).value,
            api_error("ledger_not_loaded", "尚未打开账本，请先选择账本"));
  EXPECT_FALSE(attached(shell));
  // A host's clients read their token from a file, so its absence supports the check above: no
  // host was started and then dropped.
  EXPECT_FALSE(fs::exists(state_dir() / "host.token"));
}

}  // namespace
}  // namespace tarnwick::e2e
