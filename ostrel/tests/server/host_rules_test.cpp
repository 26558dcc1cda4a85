// The host's decisions that need no socket: command line, watcher interval, peer check, caller
// rights, the request methods on one connection, and the audit trail.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>

#include "../test_support.h"
#include "ledger_commands/catalogue.h"
#include "ledger_core/store/local_store.h"
#include "ostrel/audit.h"
#include "ostrel/server/server.h"

namespace ostrel::server {
namespace {

using json = nlohmann::json;
using ledger_commands::context::Principal;

// A word after --root is taken as its value whatever it looks like, so "--help" or an empty string
// becomes the root, and a later --root replaces an earlier one. Help or an unknown argument ends
// the scan where it stands: -h --x exits with 0, while --x -h exits with 2. A last --root with no
// value is an error even when "a" was read before it.
TEST(CommandLine, ScansLeftToRight) {
  struct Case {
    std::vector<std::string> args;
    std::variant<std::string, CommandLineExit> expected;
  } cases[] = {
      {{"--root", "a"}, std::string("a")},
      {{"--root", "a", "--root", "b"}, std::string("b")},
      {{"--root", "--help"}, std::string("--help")},
      {{"--root", ""}, std::string("")},
      {{}, CommandLineExit{2, "", "缺少 --root\n"}},
      {{"--root", "a", "--root"}, CommandLineExit{2, "", "缺少 --root\n"}},
      {{"-h", "--x"}, CommandLineExit{0, "用法：ostrel --root <账本根目录>\n", ""}},
      {{"--root", "a", "--help"}, CommandLineExit{0, "用法：ostrel --root <账本根目录>\n", ""}},
      {{"--x", "-h"}, CommandLineExit{2, "", "未知参数：--x\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = parse_command_line(c.args);
    // The kinds must match before the contents are compared. Otherwise std::get below would throw
    // on the wrong alternative and hide which case failed.
    ASSERT_EQ(got.index(), c.expected.index());
    if (auto* root = std::get_if<std::string>(&got)) {
      EXPECT_EQ(*root, std::get<std::string>(c.expected));
    } else {
      const auto& want = std::get<CommandLineExit>(c.expected);
      const auto& have = std::get<CommandLineExit>(got);
      EXPECT_EQ(have.status, want.status);
      EXPECT_EQ(have.out, want.out);
      EXPECT_EQ(have.err, want.err);
    }
  }
}

// The accepted form is one optional plus sign followed by digits that fit 64 unsigned bits;
// anything else gives 1000. Zero is a real value and not a fallback. 18446744073709551616 is one
// above the maximum and must give 1000, not wrap round to 0.
TEST(WatchInterval, ReadsAnUnsignedDecimalOrFallsBack) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t ms;
  } cases[] = {
      {std::nullopt, 1000},
      {"+250", 250},
      {"250", 250},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"", 1000},
      {"+", 1000},
      {"-5", 1000},
      {" 5", 1000},
      {"5 ", 1000},
      {"abc", 1000},
      {"++5", 1000},
      {"18446744073709551616", 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_EQ(watch_interval_ms(c.value), c.ms);
  }
}

TEST(WatchInterval, ATooLongIntervalIsTheLongestWaitNeverNone) {
  const auto longest = watch_wait(UINT64_MAX);
  // The lower bound of ten years catches a conversion that wrapped to a negative or short
  // duration, which would turn a very long interval into almost no wait.
  EXPECT_GE(longest, std::chrono::hours(24 * 365 * 10));
  // Waiting that long from now is still a time the clock can hold.
  EXPECT_GT(std::chrono::steady_clock::now() + longest, std::chrono::steady_clock::now());
  // 9223372036855 ms is the first whole millisecond count whose nanoseconds, 9223372036855000000,
  // exceed the signed 64-bit maximum of 9223372036854775807. From there upwards the result has to
  // be the cap and not a multiplied value.
  for (std::uint64_t ms : {9223372036855ull, 10000000000000ull, 18446744073709551615ull})
    EXPECT_EQ(watch_wait(ms), longest) << ms;
  EXPECT_EQ(watch_wait(250), std::chrono::milliseconds(250));
}

// Values from 1 to 999 are raised to 1000, and those from 1000 to 999999 pass unchanged. 1000000
// is not clamped down: it gives 0, the same answer as an unset, empty, zero, negative or malformed
// value.
TEST(PluginDeadline, ShortensOnlyAndNeverBelowTheFloor) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t ms;
  } cases[] = {
      {std::nullopt, 0}, {"", 0},       {"0", 0},         {"1", 1000},   {"999", 1000},
      {"1000", 1000},    {"2000", 2000}, {"999999", 999999}, {"1000000", 0}, {"-5", 0},
      {"2s", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_EQ(plugin_deadline_ms(c.value), c.ms);
  }
}

// Set once the thread that held it has let go of its body, after that body's failure was handled.
struct Ended {
  // The flag is shared, so it stays valid for a thread that outlives the test's wait.
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  // Setting the flag in the destructor makes it report the release of the closure, not the end of
  // the call. An exception leaving the body therefore cannot skip it.
  struct Mark {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Mark() { *flag = true; }
  };
  // The caller must move the result into the thread's closure and keep no copy, because a second
  // owner would delay the destructor and with it the flag.
  std::shared_ptr<Mark> mark() const {
    auto mark = std::make_shared<Mark>();
    mark->flag = flag;
    return mark;
  }
};

// Five bodies throw but three lines are expected. The second runtime_error is dropped although its
// text differs, so a new message does not make a new kind. The integers 7 and 8 count as one kind
// and share the text for an unknown error.
TEST(DetachedThread, WhatItsBodyThrowsIsLoggedOncePerKind) {
  std::vector<Ended> ended(5);
  ::testing::internal::CaptureStderr();
  // One at a time, so that the first of each kind is the one logged.
  auto run = [&](std::size_t i, std::function<void()> body) {
    // The mark is captured next to the body, so both are released together once the thread is done
    // with the closure.
    start_thread([mark = ended[i].mark(), body] { body(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polling has a deadline, so a thread that never lets go makes run return false after ten
    // seconds instead of hanging the test.
    while (!*ended[i].flag && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ended[i].flag->load();
  };
  EXPECT_TRUE(run(0, [] { throw std::runtime_error("watcher failed"); }));
  EXPECT_TRUE(run(1, [] { throw std::runtime_error("watcher failed again"); }));
  EXPECT_TRUE(run(2, [] { throw std::logic_error("another kind"); }));
  EXPECT_TRUE(run(3, [] { throw 7; }));
  EXPECT_TRUE(run(4, [] { throw 8; }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "后台线程任务失败：watcher failed\n后台线程任务失败：another kind\n"
            "后台线程任务失败：未知错误\n");
}

// The first argument is the outcome of looking up the peer's user id, the second is the host's own
// id. Equality is the whole rule: id 0 gets no exception, and a failed lookup is refused like a
// foreign user.
TEST(PeerCheck, OnlyTheHostsOwnUser) {
  using R = ledger_core::Result<unsigned, error::OsError>;
  EXPECT_TRUE(transport::admit_peer(R(1000u), 1000u));
  EXPECT_FALSE(transport::admit_peer(R(0u), 1000u));
  EXPECT_FALSE(transport::admit_peer(R(1001u), 1000u));
  EXPECT_FALSE(transport::admit_peer(
      R(ledger_core::make_unexpected(error::OsError::from_errno(EBADF))), 1000u));
}

// For ui and plugin the confirmation flag and the scopes from hello change nothing. The others
// start from LedgerRead and get their hello scopes appended as given, so mcp ends with LedgerRead
// twice. The confirmed service case also gains LedgerWrite and LedgerCalibrate after its hello
// scopes.
TEST(CallerRights, ContextPerClient) {
  using S = Scope;
  const std::vector<S> all = {S::LedgerRead, S::LedgerWrite, S::LedgerCalibrate, S::FileWrite,
                              S::PluginManage};
  struct Case {
    std::string client;
    bool confirmed;
    std::vector<S> hello;
    CommandContext expected;
  } cases[] = {
      {"ui", false, {}, {all, Principal::Ui}},
      {"ui", true, {S::FileWrite}, {all, Principal::Ui}},
      {"plugin", false, {}, {all, Principal::Plugin}},
      {"cli", false, {}, {{S::LedgerRead}, Principal::Cli}},
      {"mcp",
       false,
       {S::FileWrite, S::LedgerRead},
       {{S::LedgerRead, S::FileWrite, S::LedgerRead}, Principal::Mcp}},
      {"service",
       true,
       {S::FileWrite},
       {{S::LedgerRead, S::FileWrite, S::LedgerWrite, S::LedgerCalibrate}, Principal::Service}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    EXPECT_EQ(context_for(c.client, c.confirmed, c.hello), c.expected);
  }
}

// Three separate predicates are checked against three sets that overlap without being equal. A
// command's place in one of them says nothing certain about the others.
TEST(CallerRights, WhichCommandsChangeTheLedgerOrNeedConfirmation) {
  const std::set<std::string> writes = {
      "core.init_ledger",    "core.add_entry",     "core.create_account", "core.update_account",
      "core.rename_account", "core.close_account", "core.reopen_account", "core.calibrate",
      "core.remove_pad",     "core.file_write",    "core.file_delete",    "core.file_rename"};
  // Changing which plugins run needs the same consent as a write, and is audited like one.
  const std::set<std::string> package = {"core.plugin_install", "core.plugin_update",
                                         "core.plugin_uninstall", "core.plugin_set_enabled"};
  // The file write, delete and rename commands are left out here although they are in the write
  // set: they change the ledger without being listed for confirmation.
  std::set<std::string> confirm = {
      "core.init_ledger",    "core.add_entry",      "core.create_account",
      "core.update_account", "core.rename_account", "core.close_account",
      "core.reopen_account", "core.calibrate",      "core.remove_pad"};
  confirm.insert(package.begin(), package.end());
  // Auditing covers the writes, the plugin package commands and core.file_read, which is the one
  // audited command that is in neither of the other two sets.
  std::set<std::string> audited = writes;
  audited.insert("core.file_read");
  audited.insert(package.begin(), package.end());
  // The loop runs over the real catalogue, so a newly added command must answer false to all three
  // questions until it is entered in the sets above.
  for (const auto& d : ledger_commands::descriptor::core_descriptors()) {
    SCOPED_TRACE(d.id);
    EXPECT_EQ(is_write_command(d.id), writes.count(d.id) == 1);
    EXPECT_EQ(HostState::requires_confirmation(d.id), confirm.count(d.id) == 1);
    EXPECT_EQ(audited_core_write(d.id), audited.count(d.id) == 1);
  }
  // Identifiers given by hand, including a plugin command and an unknown core name, must get a
  // plain false from each predicate.
  for (const char* id : {"core.host_status", "plugin.x.y", "core.nothing"}) {
    EXPECT_FALSE(is_write_command(id)) << id;
    EXPECT_FALSE(HostState::requires_confirmation(id)) << id;
    EXPECT_FALSE(audited_core_write(id)) << id;
  }
}

// A host state over a temporary ledger folder, without a socket.
class HostStateTest : public ::testing::Test {
 protected:
  // A gtest ASSERT cannot be used in a constructor, so a store that fails to open aborts the run.
  // The state and its command bus are given the same provider.
  HostStateTest() {
    auto store = ledger_core::store::LocalStoreProvider().open(dir_.path());
    if (!store) std::abort();
    auto provider = std::make_shared<ledger_core::store::LocalStoreProvider>();
    state_ = std::make_shared<HostState>(HostState::Init{
        dir_.path(), dir_.path() / "state", "endpoint", ledger_core::assets::LedgerAssets(*store),
        provider, ledger_commands::bus::CommandBus().with_store_provider(provider), std::nullopt});
    // The queue's two ends move into members so that they live as long as the test. Events sent
    // directly to the connection can then be read from direct_rx_.
    auto [tx, rx] = sync::queue<EventMessage>();
    direct_tx_ = std::move(tx);
    direct_rx_ = std::move(rx);
  }

  // Identity lives in the ConnectionState passed in, so a test plays several clients against one
  // host state by using several of these. Each call takes a fresh request id.
  CommandResponse call(ConnectionState& conn, const std::string& method, json params) {
    protocol::Request request{next_id_++, method, std::move(params)};
    return handle_request(*state_, request, kToken, 1, conn, direct_tx_);
  }
  static std::string error_of(const CommandResponse& r) {
    return r.error ? r.error->code + ": " + r.error->message : "none";
  }
  // A missing file and an empty one both read as an empty string, since a stream that failed to
  // open yields no characters.
  std::string audit_text() {
    std::ifstream in(dir_.path() / ".ledger" / "audit.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static constexpr const char* kToken =
      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // Declared before the state so that it is destroyed after it, as members go in reverse order.
  testing::TempDir dir_;
  std::shared_ptr<HostState> state_;
  EventSender direct_tx_;
  sync::QueueReceiver<EventMessage> direct_rx_;
  std::uint64_t next_id_ = 1;
};

TEST_F(HostStateTest, HelloChecksInOrderAndKeepsTheFirstIdentityOnFailure) {
  ConnectionState conn;
  EXPECT_EQ(error_of(call(conn, "execute", {{"command", "core.accounts"}})),
            "invalid_token: 请先完成 hello 认证");
  EXPECT_EQ(error_of(call(conn, "subscribe", nullptr)), "invalid_token: 请先完成 hello 认证");
  // Most cases hold two faults, and the reported one shows which check runs first: parameter
  // shape, apiVersion, token, scopes, then client name. A wrong token with apiVersion 2 reports
  // the version, while a wrong token with an unknown scope reports the token. Client names are
  // case-sensitive, so "UI" is unknown.
  struct Case {
    json params;
    std::string error;
  } refusals[] = {
      {nullptr,
       "invalid_argument: hello 参数不合法：invalid type: null, expected struct HelloParams"},
      {{{"token", "wrong"}, {"apiVersion", 2}}, "invalid_argument: 不支持的 apiVersion：2"},
      {{{"token", "wrong"}, {"scopes", {"ledger:admin"}}}, "invalid_token: 宿主 token 不匹配"},
      {{{"token", kToken}, {"scopes", {"ledger:admin"}}, {"client", "robot"}},
       "invalid_argument: 未知 scope：ledger:admin"},
      {{{"token", kToken}, {"client", "robot"}}, "invalid_argument: 未知客户端：robot"},
      {{{"token", kToken}, {"client", "UI"}}, "invalid_argument: 未知客户端：UI"},
  };
  // All refusals use one connection, so a failed hello must also leave nothing behind that affects
  // the next attempt.
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.params.dump());
    EXPECT_EQ(error_of(call(conn, "hello", c.params)), c.error);
    EXPECT_FALSE(conn.authenticated);
  }

  // Repeated scopes are reduced to their first occurrence in the order given: write, read, write
  // is kept as write, read.
  auto hello = call(conn, "hello",
                    {{"token", kToken},
                     {"client", "cli"},
                     {"scopes", {"ledger:write", "ledger:read", "ledger:write"}}});
  ASSERT_TRUE(hello.ok) << error_of(hello);
  EXPECT_EQ((*hello.data)["apiVersion"], 1);
  EXPECT_EQ((*hello.data)["root"], dir_.path().string());
  EXPECT_EQ(conn.hello_scopes, (std::vector<Scope>{Scope::LedgerWrite, Scope::LedgerRead}));

  // A failed hello on an authenticated connection must change nothing: it neither logs the client
  // out nor takes over the name "ui" from the refused request.
  EXPECT_EQ(error_of(call(conn, "hello", {{"token", "bad"}, {"client", "ui"}})),
            "invalid_token: 宿主 token 不匹配");
  EXPECT_TRUE(conn.authenticated);
  EXPECT_EQ(conn.client_name, "cli");
  EXPECT_EQ(conn.hello_scopes, (std::vector<Scope>{Scope::LedgerWrite, Scope::LedgerRead}));
}

TEST_F(HostStateTest, MethodsRefuseOutsideClientsAndUnknownNames) {
  ConnectionState cli;
  ASSERT_TRUE(call(cli, "hello", {{"token", kToken}, {"client", "cli"}}).ok);
  // The UI-only methods check the client before they parse parameters, which is why "malformed"
  // and null still give permission_denied. Method names are matched by case, so "Execute" is an
  // unknown command.
  struct Case {
    std::string method;
    json params;
    std::string error;
  } cases[] = {
      {"approval.result",
       {{"requestId", 1}, {"approved", true}},
       "permission_denied: 只有 UI 可以返回审批结果"},
      {"parser.status", "malformed", "permission_denied: 只有 UI 可以查询解析器状态"},
      {"job.progress", nullptr, "permission_denied: 只有 UI 可以上报 job 进度"},
      {"plugin.result", nullptr, "permission_denied: 只有 UI 可以返回插件命令结果"},
      {"Execute", nullptr, "command_not_found: 未知命令：Execute"},
      {"execute",
       {{"command", 5}},
       "invalid_argument: execute 参数不合法：invalid type: integer `5`, expected a string"},
      {"job.get", {{"jobId", 1}}, "job_not_found: 未知 job：1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(error_of(call(cli, c.method, c.params)), c.error);
  }
  // Having nothing to cancel is answered with data and a reason, not with an error.
  auto cancel = call(cli, "cancel", nullptr);
  EXPECT_EQ(*cancel.data, (json{{"cancelled", false}, {"reason", "当前没有长任务"}}));

  // Without a user interface or a plugin runtime, plugin commands answer so, never silently.
  ConnectionState ui;
  // No client name is sent here, and the connection is treated as the UI: its approval.result
  // below gets past the client check.
  ASSERT_TRUE(call(ui, "hello", {{"token", kToken}}).ok);
  auto plugin = call(ui, "execute", {{"command", "plugin.demo.run"}});
  EXPECT_EQ(error_of(plugin), "command_unavailable: headless 插件运行时不可用：plugin.demo.run");
  // Subscribing changes the answer for the same plugin command from unavailable to not found, so
  // the order of these calls matters.
  ASSERT_TRUE(call(ui, "subscribe", nullptr).ok);
  EXPECT_EQ(error_of(call(ui, "execute", {{"command", "plugin.demo.run"}})),
            "command_not_found: 未知命令：plugin.demo.run");
  EXPECT_EQ(error_of(call(ui, "approval.result", {{"requestId", 99}, {"approved", true}})),
            "invalid_argument: 没有等待中的审批请求");
  EXPECT_EQ(error_of(call(
                ui, "plugin.result",
                {{"requestId", 1},
                 {"response",
                  {{"ok", true}, {"diagnostics", json::array()}, {"warnings", json::array()}}}})),
            "invalid_argument: 没有等待中的插件命令");
}

TEST_F(HostStateTest, CapabilitiesOfAClientWithoutScopesHoldNoWriteAndAreSorted) {
  ConnectionState cli;
  ASSERT_TRUE(call(cli, "hello", {{"token", kToken}, {"client", "cli"}}).ok);
  auto caps = call(cli, "capabilities", nullptr);
  ASSERT_TRUE(caps.ok) << error_of(caps);
  std::vector<std::string> ids;
  for (const auto& d : (*caps.data)["commands"]) {
    ids.push_back(d["id"]);
    // Each command offered to this client may require no scope other than ledger:read, the one
    // right a cli has without asking for more.
    for (const auto& scope : d["scopes"]) EXPECT_EQ(scope, "ledger:read") << d["id"];
  }
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_NE(std::find(ids.begin(), ids.end(), "core.host_status"), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), "core.add_entry"), ids.end());

  ConnectionState ui;
  ASSERT_TRUE(call(ui, "hello", {{"token", kToken}}).ok);
  auto all = call(ui, "capabilities", nullptr);
  // The UI sees the whole catalogue and one further entry.
  EXPECT_EQ((*all.data)["commands"].size(),
            ledger_commands::descriptor::core_descriptors().size() + 1);
}

// A trailing slash, "//./" and "/x/.." all lead back to the same folder and pass, while "-other"
// shares the text prefix but names another folder. A root that is absent or not a string passes
// this check, and core.accounts is not held to it at all.
TEST_F(HostStateTest, RootCheckComparesPathsNotTexts) {
  const std::string root = dir_.path().string();
  struct Case {
    std::string command;
    json input;
    bool ok;
  } cases[] = {
      {"core.load", {{"root", root}}, true},
      {"core.load", {{"root", root + "/"}}, true},
      {"core.load", {{"root", root + "//./"}}, true},
      {"core.init_ledger", {{"root", root + "/x/.."}}, true},
      {"core.load", {{"root", root + "-other"}}, false},
      {"core.init_ledger", {{"root", "/"}}, false},
      {"core.load", json::object(), true},
      {"core.load", {{"root", 5}}, true},
      {"core.accounts", {{"root", "/elsewhere"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.input.dump());
    EXPECT_EQ(state_->check_root(c.command, c.input).has_value(), c.ok);
  }
}

TEST_F(HostStateTest, ApprovalsGoToTheAttachedInterfaceOnly) {
  // No interface: refused at once, nothing waits.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(state_->request_approval("core.add_entry", json::object(), "cli"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

  state_->attach_invoker(1, direct_tx_);
  std::vector<std::thread> waiters;
  // Each thread writes only its own element and the values are read after the joins, so no lock is
  // needed.
  std::vector<int> outcomes(2, -1);
  for (int i = 0; i < 2; ++i) {
    // request_approval blocks until it is answered, hence the threads. The index is captured by
    // value because the loop goes on changing it.
    waiters.emplace_back([this, i, &outcomes] {
      outcomes[i] = state_->request_approval("core.add_entry", {{"n", i}}, "mcp") ? 1 : 0;
    });
  }
  std::set<std::uint64_t> ids;
  for (int i = 0; i < 2; ++i) {
    auto event = direct_rx_.recv_for(std::chrono::seconds(5));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->event, "approval.request");
    EXPECT_EQ(event->data["principal"], "mcp");
    EXPECT_EQ(event->data["command"], "core.add_entry");
    ids.insert(event->data["requestId"].get<std::uint64_t>());
  }
  // The ids are gathered in a set because the two threads may ask in either order. That they are 1
  // and 2 also shows that the request refused earlier used up no id.
  EXPECT_EQ(ids, (std::set<std::uint64_t>{1, 2}));
  ASSERT_TRUE(state_->complete_approval_request(1, true));
  EXPECT_FALSE(state_->complete_approval_request(1, true));  // answered already
  // A new interface subscribing ends the other wait, refused.
  state_->attach_invoker(2, direct_tx_);
  for (auto& t : waiters) t.join();
  // Which thread received id 1 is not known, so the sum is checked: one approval gives 1 and one
  // refusal gives 0.
  EXPECT_EQ(outcomes[0] + outcomes[1], 1);
  EXPECT_FALSE(state_->complete_approval_request(2, true));
}

// A record needs both an outside caller and an audited command. The first four calls each miss one
// of these: ui and plugin are not outside callers, and the two cli commands are not audited.
// "plugin:demo" is recorded although plain "plugin" is not.
TEST_F(HostStateTest, AuditsOutsideWritesOnly) {
  using ledger_commands::bus::CommandResponse;
  const auto ok = CommandResponse::success(json::object());
  const auto refused = CommandResponse::failure(CommandError::make("confirmation_required", "x"));
  // A response that failed without naming an error is recorded as internal_error, so the code
  // field is still filled.
  CommandResponse faulty;  // not ok, no error
  state_->audit("ui", "core.add_entry", ok);
  state_->audit("plugin", "core.add_entry", ok);
  state_->audit("cli", "core.accounts", ok);
  state_->audit("cli", "core.plugin_state", ok);
  EXPECT_EQ(audit_text(), "");  // nothing so far, not even the folder's file
  state_->audit("cli", "core.add_entry", ok);
  state_->audit("mcp", "core.add_entry", refused);
  state_->audit("service", "core.file_read", faulty);
  state_->audit("plugin:demo", "core.file_write", ok);
  state_->audit("cli", "core.plugin_install", ok);

  std::istringstream lines(audit_text());
  std::vector<json> got;
  // Each record must be one complete JSON value on its own line, in the order of the calls.
  for (std::string line; std::getline(lines, line);) got.push_back(json::parse(line));
  ASSERT_EQ(got.size(), 5u);
  const std::string root = dir_.path().string();
  const std::vector<std::pair<std::string, std::string>> want = {{"ok", "cli"},
                                                                 {"confirmation_required", "mcp"},
                                                                 {"internal_error", "service"},
                                                                 {"ok", "plugin:demo"},
                                                                 {"ok", "cli"}};
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i]["code"], want[i].first);
    EXPECT_EQ(got[i]["principal"], want[i].second);
    EXPECT_EQ(got[i]["ledger"], root);
    EXPECT_GT(got[i]["time"].get<std::uint64_t>(), 1700000000u);
  }
  // The keys in their fixed order.
  EXPECT_TRUE(audit_text().starts_with(R"({"code":"ok","command":"core.add_entry","ledger":)"));
}

TEST_F(HostStateTest, WorkThatThrowsIsAnsweredWithTheInternalErrorAndLogged) {
  // The two roads a request's work takes: a request worker, and the bus's own thread.
  struct Case {
    std::string name;
    std::function<void(const Reply&)> start;
    std::string answer;
  } cases[] = {
      {"worker",
       [this](const Reply& reply) {
         state_->on_worker(reply, [] { throw std::runtime_error("boom on a worker"); });
       },
       "internal_error: 请求处理失败：boom on a worker"},
      {"bus",
       [this](const Reply& reply) {
         // The work throws before it returns a response, so the completion callback has nothing to
         // pass on and the answer must come through the separate reply given last.
         state_->run_on_bus(
             [](ledger_commands::bus::CommandBus&) -> CommandResponse {
               throw std::runtime_error("boom on the bus");
             },
             [reply](CommandResponse r) { reply(std::move(r)); }, reply);
       },
       "internal_error: 命令执行线程失败：boom on the bus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = sync::one_shot<CommandResponse>();
    // The reply callback is copied, as the capture in the bus case shows, so the single sender
    // sits behind a shared pointer that the copies use together.
    auto slot = std::make_shared<sync::OneShotSender<CommandResponse>>(std::move(tx));
    ::testing::internal::CaptureStderr();
    c.start(Reply([slot](CommandResponse r) { slot->send(std::move(r)); }));
    auto answer = rx.wait_for(std::chrono::seconds(10));
    // The log is read as soon as the answer has arrived, so the failure must be logged before the
    // reply is sent.
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(answer.status, sync::WaitStatus::Value);
    EXPECT_EQ(error_of(*answer.value), c.answer);
    // The log need only contain the message, so the code prefix is cut from the expected answer
    // first.
    EXPECT_NE(log.find(c.answer.substr(std::string("internal_error: ").size())), std::string::npos)
        << log;
  }
}

TEST(AuditLog, TwoProcessesAppendingAtOnceLeaveWholeLines) {
  testing::TempDir dir;
  auto store = ledger_core::store::LocalStoreProvider().open(dir.path());
  ASSERT_TRUE(store);
  ledger_core::assets::LedgerAssets assets(*store);
  constexpr int kLines = 300;
  const std::string pad(3000, 'x');  // long lines make torn writes likely if unguarded
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit on both paths, which skips destructors and gtest's own
    // shutdown. These belong to the parent, which still needs the folder.
    if (pid == 0) {
      for (int i = 0; i < kLines; ++i) {
        // The time field serves as a unique number: 0 to 299 from the first child and 100000 to
        // 100299 from the second.
        audit::AuditEntry e{"ok", "core.add_entry", pad, "cli",
                            static_cast<std::uint64_t>(p * 100000 + i)};
        auto line = audit::audit_line(e);
        if (!line || !audit::append_audit_line(assets, *line)) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::ifstream in(dir.path() / ".ledger" / "audit.log");
  std::set<std::uint64_t> seen;
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions lets a torn line fail with its first 80 characters shown.
    auto v = json::parse(line, nullptr, false);
    ASSERT_FALSE(v.is_discarded()) << line.substr(0, 80);
    EXPECT_EQ(v["ledger"], pad);
    seen.insert(v["time"].get<std::uint64_t>());
  }
  // All 600 numbers must be present, so a line lost or overwritten by the other process lowers the
  // count.
  EXPECT_EQ(seen.size(), 2u * kLines);
}

}  // namespace
}  // namespace ostrel::server
