/*
 * Checks how named commands travel from the shell through the dispatcher to a handler and back as
 * a single answer. The tests replace handlers with ones that throw, block or set state, and use
 * promises to hold calls in flight while others are made. They cover name lookup, argument errors,
 * replies without an open ledger, the lock around the host slot, limits on threads and the
 * conversion of errors. A blocked handler must be released before its result is awaited, or the
 * test would hang.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "corvane_app_lib/relay.h"
#include "ledger_commands/catalogue.h"
#include "ledger_commands/dto.h"
#include "test_shell.h"

namespace corvane_app_lib::testing {
namespace {

namespace fs = std::filesystem;
using dispatch::Call;
using dispatch::Dispatcher;
using dispatch::Mode;
using dispatch::Reply;
using nlohmann::json;

// Each test keeps the machine's own data root and runtime folder out of reach.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/app-dispatch-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("TARNWICK_HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    ::unsetenv("TARNWICK_HOST_BIN");
  }
  void TearDown() override {
    // The error code overload keeps a failed cleanup from throwing out of the fixture.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(DispatchTest, NamesMatchExactlyAndUnknownNamesAreNotFound) {
  TestShell shell;
  // These are near misses: wrong case, a dash for the underscore, a trailing space, an empty name,
  // and core.load, which is a catalogue id and not a command name.
  for (std::string name : {"Load_ledger", "load-ledger", "load_ledger ", "LOAD_LEDGER", "",
                           "core.load", "accounts2"}) {
    SCOPED_TRACE(name);
    auto r = shell.call(name);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, json("Command " + name + " not found"));
  }
  EXPECT_EQ(Dispatcher::command_names().size(), 64u);
  std::size_t sync = 0;
  // Each comparison adds 0 or 1, so the sum counts the synchronous commands. The dereference
  // relies on every listed name having a mode.
  for (auto name : Dispatcher::command_names()) sync += *Dispatcher::mode_of(name) == Mode::Sync;
  EXPECT_EQ(sync, 10u);
}

TEST_F(DispatchTest, EveryKnownCommandGetsExactlyOneAnswerWithoutAHost) {
  TestShell shell;
  std::vector<std::pair<std::string, std::shared_future<CallResult>>> calls;
  for (auto name : Dispatcher::command_names()) {
    // All calls are started before the first is awaited, so a command that blocked the others
    // would show up as a timeout below.
    calls.emplace_back(std::string(name), shell.start(std::string(name), json::object()));
  }
  for (auto& [name, future] : calls) {
    SCOPED_TRACE(name);
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const CallResult& r = future.get();
    EXPECT_EQ(r.answers, 1);
    // With empty arguments many commands may be rejected, and a plain string may be an argument
    // error. The only string ruled out is the one for an unknown name.
    if (!r.ok && r.value.is_string()) {
      EXPECT_EQ(r.value.get<std::string>().find("not found"), std::string::npos);
    }
  }
  // Nothing was attached on the way.
  auto guard = commands::lock_state(shell.state());
  ASSERT_TRUE(guard);
  EXPECT_FALSE(guard->slot().has_value());
}

TEST_F(DispatchTest, ADispatcherWithoutAnAdapterAnswersNotAvailable) {
  // The application registers every name; a bare dispatcher shows the fallback.
  commands::AppState state;
  Dispatcher bare(state, std::make_shared<RecordingHandle>());
  for (std::string name : {"secret_get", "jobs_watch", "ui_state_load", "plugins_state"}) {
    SCOPED_TRACE(name);
    // A promise can be set only once, so a second answer would throw instead of passing unnoticed.
    // It is captured by reference and must outlive the call, which the blocking get below ensures
    // for the first answer.
    std::promise<dispatch::Outcome> answered;
    bare.invoke(name, R"({"root":"/x"})",
                [&](dispatch::Outcome outcome) { answered.set_value(std::move(outcome)); });
    auto outcome = answered.get_future().get();
    ASSERT_FALSE(outcome);
    const json rejection = json::parse(outcome.error());
    EXPECT_EQ(rejection["code"], "not_available");
    EXPECT_NE(rejection["message"].get<std::string>().find(name), std::string::npos);
  }
}

TEST_F(DispatchTest, ArgumentsAreReadWithTheShellsTexts) {
  TestShell shell;
  // The table separates a missing key from a value of the wrong type. In the second balance case
  // the account is valid, so reading goes on to asOf and reports the boolean there.
  struct Case {
    const char* command;
    json args;
    std::string rejection;
  } cases[] = {
      {"load_ledger", json::object(),
       "invalid args `root` for command `load_ledger`: command load_ledger missing required key "
       "root"},
      {"load_ledger", json{{"root", 5}},
       "invalid args `root` for command `load_ledger`: invalid type: integer `5`, expected a "
       "string"},
      {"load_ledger", json{{"root", nullptr}},
       "invalid args `root` for command `load_ledger`: invalid type: null, expected a string"},
      // Arguments are read in order; the first one that fails is reported.
      {"balance", json{{"asOf", 1}},
       "invalid args `account` for command `balance`: command balance missing required key "
       "account"},
      {"balance", json{{"account", "Assets:Cash"}, {"asOf", true}, {"currency", "CNY"}},
       "invalid args `asOf` for command `balance`: invalid type: boolean `true`, expected a "
       "string"},
      {"entries", json{{"account", "Assets:Cash"}, {"since", 3}},
       "invalid args `since` for command `entries`: invalid type: integer `3`, expected a string"},
      {"add_entry", json{{"input", json::object()}},
       "invalid args `input` for command `add_entry`: missing field `account`"},
      {"execute_command", json{{"id", "core.accounts"}},
       "invalid args `input` for command `execute_command`: command execute_command missing "
       "required "
       "key input"},
      {"preview_calibration", json{{"account", "A"}, {"day", "2024-01-01"}, {"real", "1"}},
       "invalid args `real` for command `preview_calibration`: invalid type: string \"1\", "
       "expected "
       "struct AmountInput"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto r = shell.call(c.command, c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, json(c.rejection));
  }
  // Every command that names a ledger reads "root" first.
  for (const char* command :
       {"parser_register", "parser_unregister", "parser_enable", "parser_disable", "parser_status",
        "plugin_register_commands", "plugin_unregister_commands", "job_progress", "approval_result",
        "plugin_command_result", "plugin_parser_result", "plugin_audit"}) {
    SCOPED_TRACE(command);
    auto r = shell.call(command, json::object());
    EXPECT_EQ(r.value, json("invalid args `root` for command `" + std::string(command) +
                            "`: command " + command + " missing required key root"));
  }
}

TEST_F(DispatchTest, HostCommandsWithoutALedgerAnswerLedgerNotLoaded) {
  TestShell shell;
  // The arguments below are well formed, so reading them succeeds and the missing ledger is what
  // gets reported. Leaving since out and passing null must lead to the same answer.
  const json not_loaded = api_error("ledger_not_loaded", "尚未打开账本，请先选择账本");
  struct Case {
    const char* command;
    json args;
  } cases[] = {
      {"accounts", json::object()},
      {"entries", json{{"account", "Assets:Cash"}, {"since", nullptr}}},
      {"entries", json{{"account", "Assets:Cash"}}},
      {"add_entry", json{{"input",
                          {{"account", "Assets:Cash"},
                           {"description", "x"},
                           {"amount", {{"value", "1"}, {"currency", "CNY"}}},
                           {"date", "2024-01-01"},
                           {"tags", json::array()}}}}},
      {"execute_command", json{{"id", "core.accounts"}, {"input", nullptr}}},
      {"plugin_file_write", json{{"path", "a.bean"}, {"text", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = shell.call(c.command, c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, not_loaded);
  }
}

TEST_F(DispatchTest, CapabilitiesWithoutALedgerAnswerTheLocalCatalogue) {
  TestShell shell;
  auto r = shell.call("capabilities");
  ASSERT_TRUE(r.ok) << r.value;
  // The expected value goes through the same serialiser as the reply. The fixed first and last ids
  // below also catch an empty or reordered catalogue, which this comparison alone would accept.
  ledger_commands::dto::Capabilities expected;
  expected.commands = ledger_commands::descriptor::core_descriptors();
  EXPECT_EQ(r.value, ledger_core::json::to_value(expected));
  ASSERT_FALSE(r.value["commands"].empty());
  EXPECT_EQ(r.value["apiVersion"], 1);
  EXPECT_EQ(r.value["commands"].front()["id"], "core.load");
  EXPECT_EQ(r.value["commands"].back()["id"], "core.capabilities");
  auto guard = commands::lock_state(shell.state());
  ASSERT_TRUE(guard);
  EXPECT_FALSE(guard->slot().has_value());
}

TEST_F(DispatchTest, AThrowingAdapterAnswersOnceAndPoisonsTheHostLockItHeld) {
  TestShell shell;
  // The guard is still held when the exception unwinds the handler, and that is what poisons the
  // host lock. A handler that throws without holding it leaves the lock usable.
  shell.dispatcher().register_handler("accounts", [](Call& call) -> Reply {
    auto guard = commands::lock_state(call.state());
    if (!guard) return json(nullptr);
    throw std::runtime_error("boom");
  });
  // An int carries no message text, so the expected answer ends without the colon and reason that
  // the runtime_error case has.
  shell.dispatcher().register_handler("secret_get", [](Call&) -> Reply { throw 42; });
  auto r = shell.call("accounts");
  EXPECT_EQ(r.answers, 1);
  EXPECT_EQ(r.value, api_error("internal_error", "命令执行失败：boom"));
  // This handler never takes the host lock, so it still gives its own answer although the lock is
  // already poisoned.
  auto sync = shell.call("secret_get");
  EXPECT_EQ(sync.answers, 1);
  EXPECT_EQ(sync.value, api_error("internal_error", "命令执行失败"));

  // The lock stays poisoned: every later user is told to reopen the ledger.
  const json unavailable = api_error("state_unavailable", "账本状态不可用，请重新打开账本");
  EXPECT_TRUE(shell.state().host_lock_poisoned());
  EXPECT_EQ(shell.call("capabilities").value, unavailable);
  // Loading a ledger needs the same lock, so it cannot clear the poisoned state from within this
  // shell.
  EXPECT_EQ(shell.call("load_ledger", json{{"root", dir_.string()}}).value, unavailable);
  EXPECT_EQ(shell.call("execute_command", json{{"id", "core.accounts"}, {"input", nullptr}}).value,
            unavailable);
  shell.state().release_host();  // does nothing, and does not hang
  EXPECT_FALSE(shell.state().scheduler_root().has_value());
}

TEST_F(DispatchTest, ASlowAsynchronousCommandDoesNotDelayASynchronousOne) {
  TestShell shell;
  std::promise<void> release;
  // The handler copies the shared future, so it can wait on the release without referring to a
  // local of this test.
  std::shared_future<void> released = release.get_future().share();
  shell.dispatcher().register_handler("load_ledger", [released](Call&) -> Reply {
    released.wait();
    return json("loaded");
  });
  shell.dispatcher().register_handler("jobs_watch", [](Call& call) -> Reply {
    auto root = call.arg<std::string>("root");
    if (!root) return ledger_core::make_unexpected(root.error());
    call.state().set_scheduler_root(*root);
    return json(nullptr);
  });
  auto slow = shell.start("load_ledger", json{{"root", "/a"}});
  auto quick = shell.start("jobs_watch", json{{"root", "/b"}});
  // A synchronous command is answered before the dispatcher returns.
  ASSERT_EQ(quick.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(quick.get().ok);
  // The slow call must still be waiting after the quick one was answered, which shows the two
  // really overlapped.
  EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // This has to come before slow.get(), since the handler returns only once the promise is set.
  release.set_value();
  EXPECT_EQ(slow.get().value, json("loaded"));
  EXPECT_EQ(shell.state().scheduler_root(), "/b");
}

// The threads of this process, as the system counts them.
int process_threads() {
  // The label is 8 characters long, so substr(8) leaves the tab and the number, and stoi skips the
  // tab. The result is -1 when the line cannot be found.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST_F(DispatchTest, CallsInFlightRunOnAFewThreadsAndAStuckKindHoldsUpNoOther) {
  TestShell shell;
  // The baseline is read after the shell exists, so threads started by its construction are not
  // counted as growth.
  const int before = process_threads();
  // Calls to the host that never return until released, far more than there are threads.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Counts handlers that have been entered and is never lowered. While the calls are blocked it
  // equals the number running at once, and at the end it equals the number of calls served.
  auto running = std::make_shared<std::atomic<int>>(0);
  shell.dispatcher().register_handler("accounts", [released, running](Call&) -> Reply {
    ++*running;
    released.wait();
    return json(true);
  });
  constexpr int kCalls = 3000;
  std::vector<std::shared_future<CallResult>> stuck;
  for (int i = 0; i < kCalls; ++i) stuck.push_back(shell.start("accounts", json::object()));
  // Waits until at least one call occupies a thread, for 10 seconds at most, so that the other
  // kinds are tried while this one is stuck.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (running->load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Replies to the host, the application's own files and dialogs each have threads of their own.
  shell.dispatcher().register_handler("approval_result", [](Call&) -> Reply { return json(1); });
  shell.dispatcher().register_handler("host_log", [](Call&) -> Reply { return json(2); });
  shell.dispatcher().register_handler("pick_ledger_dir", [](Call&) -> Reply { return json(3); });
  // The release comes later, so these three calls would wait forever if they had to queue behind
  // the stuck ones.
  EXPECT_EQ(shell.call("approval_result").value, json(1));
  EXPECT_EQ(shell.call("host_log").value, json(2));
  EXPECT_EQ(shell.call("pick_ledger_dir").value, json(3));
  const int during = process_threads();
  // At most 4 of the 3000 calls may have entered the handler by now; the others are queued without
  // a thread.
  EXPECT_LE(running->load(), 4);
  // One thread per call would add about 3000 here, far beyond the 14 allowed for all kinds
  // together.
  EXPECT_LE(during - before, 14) << before << " threads before, " << during << " during";

  release.set_value();
  for (auto& c : stuck) EXPECT_EQ(c.get().value, json(true));
  // Reaching the full count shows that queued calls were kept and run, not dropped when the
  // threads were busy.
  EXPECT_EQ(running->load(), kCalls);
}

TEST(AsyncRunnerTest, RunsEveryCallInTurnAndWaitsForThemWhenDestroyed) {
  std::atomic<int> done{0};
  std::atomic<int> at_once{0};
  std::atomic<int> most{0};
  {
    // The inner scope matters: the destructor waits for every spawned call, so the counters are
    // final after the block. The calls also capture those counters by reference, so they must not
    // outlive them.
    dispatch::AsyncRunner runner(3);
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(runner.spawn([&] {
        const int now = ++at_once;
        int seen = most.load();
        // Raises the maximum without a lock. A failed exchange loads the current value into seen:
        // if now is 2 and another thread has just stored 3, seen becomes 3 and the loop ends
        // without lowering it.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // The short sleep makes calls overlap, so a runner using more than 3 threads would be
        // likely to show it.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        --at_once;
        ++done;
      }));
    }
  }
  EXPECT_EQ(done.load(), 200);
  EXPECT_LE(most.load(), 3);
}

TEST_F(DispatchTest, ADroppedAnswerRejectsInsteadOfLeavingTheCallWaiting) {
  std::vector<dispatch::Outcome> seen;
  {
    // The answer is destroyed without being used, and its destructor then calls the callback with
    // a rejection. The vector lives outside the scope to receive it.
    dispatch::Answer answer([&](dispatch::Outcome o) { seen.push_back(std::move(o)); });
  }
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_FALSE(seen[0].has_value());
  EXPECT_EQ(seen[0].error(), R"({"code":"internal_error","message":"命令没有应答"})");
}

TEST(ApiErrorTest, ConvertsHostAndCommandErrors) {
  using commands::ApiError;
  using ostrel::error::HostError;
  using ostrel::error::IoErrorKind;
  using ostrel::error::OsError;
  // Three of the host errors share the code host_unavailable and differ only in the message, so
  // both parts are compared.
  struct Case {
    HostError error;
    ApiError expected;
  } cases[] = {
      {HostError::Unavailable{"宿主连接已关闭"},
       {"host_unavailable", "宿主不可用：宿主连接已关闭"}},
      {HostError::InvalidToken{}, {"invalid_token", "认证失败：token 不匹配"}},
      {HostError::LedgerLocked{"/s/host.lock"},
       {"ledger_locked", "账本已被其他宿主锁定：/s/host.lock"}},
      {HostError::Protocol{"x"}, {"host_unavailable", "协议错误：x"}},
      {OsError::custom(IoErrorKind::BrokenPipe, "pipe"),
       {"host_unavailable", "宿主 IO 错误：pipe"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.message);
    EXPECT_EQ(ApiError::from_host(c.error), c.expected);
  }
  // The third part, the account details, is dropped by the conversion: the JSON checked below
  // holds only code and message.
  ledger_commands::error::CommandError closed{"account_closed", "账户已关闭",
                                              json{{"account", "A"}}};
  EXPECT_EQ(ApiError::from_command(closed).to_json(), api_error("account_closed", "账户已关闭"));
  EXPECT_EQ(ApiError::from_command(closed).to_json().dump(),
            R"({"code":"account_closed","message":"账户已关闭"})");
}

}  // namespace
}  // namespace corvane_app_lib::testing
