// The host's command line, its lock, its signals, its idle stop and its outside-change watcher.

#include <signal.h>
#include <sys/resource.h>

#include "host_harness.h"

namespace tarnwick::e2e {
namespace {

using json = nlohmann::json;
using HostLifecycle = HostSandbox;

TEST_F(HostLifecycle, CommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 2, "", "缺少 --root\n"},
      {{"--root", "a", "--root"}, 2, "", "缺少 --root\n"},
      {{"-h", "--x"}, 0, "用法：ostrel --root <账本根目录>\n", ""},
      {{"--x", "-h"}, 2, "", "未知参数：--x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    HostProcess p(c.args);
    EXPECT_EQ(p.wait_exit(), c.status);
    EXPECT_EQ(p.out().rest(), c.out);
    EXPECT_EQ(p.err().rest(), c.err);
  }
  // An empty root cannot be made absolute: no lock, no token.
  HostProcess empty({"--root", ""});
  EXPECT_EQ(empty.wait_exit(), 1);
  auto line = json::parse(empty.err().rest(), nullptr, false);
  EXPECT_EQ(line["error"]["code"], "host_unavailable") << line.dump();
  EXPECT_FALSE(fs::exists(home_ / "ledgers"));
}

TEST_F(HostLifecycle, ASecondHostOfTheSameLedgerIsRefused) {
  start();
  const std::string token_before = token();
  // Other spellings of the same folder normalise to the same path, a trailing separator too.
  for (const std::string& spelling : {(ledger_ / "x" / "..").string(), ledger_.string() + "/"}) {
    SCOPED_TRACE(spelling);
    HostProcess second({"--root", spelling});
    EXPECT_EQ(second.wait_exit(), 4);
    auto line = json::parse(second.err().rest(), nullptr, false);
    EXPECT_EQ(line["error"]["code"], "ledger_locked") << line.dump();
    EXPECT_EQ(line["error"]["message"],
              "账本已被其他宿主锁定：" + ostrel::endpoint::lock_path(state_dir()).string());
    EXPECT_EQ(token(), token_before);
  }
  // The first host still serves.
  auto ui = connect("ui");
  EXPECT_TRUE(ui.execute("core.host_status", json::object()));
}

TEST_F(HostLifecycle, InterruptTerminateAndHangUpStopCleanly) {
  // SIGHUP: the terminal that started the host went away.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    start();
    auto ui = connect("ui");  // a connected client does not hold the host up
    host_->signal(sig);
    EXPECT_EQ(host_->wait_exit(), 0);
    EXPECT_FALSE(fs::exists(ostrel::endpoint::token_path(state_dir())));
    EXPECT_TRUE(fs::exists(ostrel::endpoint::lock_path(state_dir())));
    EXPECT_FALSE(fs::exists(socket()));
  }
}

TEST_F(HostLifecycle, StopsTenSecondsAfterStartWithoutClients) {
  start();
  EXPECT_FALSE(host_->wait_exit(std::chrono::milliseconds(9500)).has_value());
  EXPECT_EQ(host_->wait_exit(3s), 0);
  EXPECT_FALSE(fs::exists(ostrel::endpoint::token_path(state_dir())));
  EXPECT_TRUE(fs::exists(ostrel::endpoint::lock_path(state_dir())));
  // A new host starts for the same root and writes a new token.
  start();
  EXPECT_EQ(token().size(), 64u);
}

TEST_F(HostLifecycle, StopsOneSecondAfterTheLastClientUnlessOneArrives) {
  start();
  {
    auto a = connect("cli");
    auto b = connect("cli");
    { auto gone = std::move(a); }
    // One client is left: the host stays.
    EXPECT_FALSE(host_->wait_exit(1500ms).has_value());
  }
  // The last client left; another arrives within the second and keeps the host.
  std::this_thread::sleep_for(300ms);
  auto c = connect("cli");
  EXPECT_FALSE(host_->wait_exit(1500ms).has_value());
  { auto gone = std::move(c); }
  const auto left = std::chrono::steady_clock::now();
  EXPECT_EQ(host_->wait_exit(5s), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - left, 900ms);
}

TEST_F(HostLifecycle, AnOutsideEditAfterALoadIsAnnouncedOnce) {
  start({"TARNWICK_WATCH_MS=+100"});
  auto ui = connect("ui");
  auto events = connect("cli");
  ASSERT_TRUE(events.subscribe());
  auto next_event = [&] {
    auto e = events.read_event();
    EXPECT_TRUE(e) << e.error().message();
    return e ? e->data : json();
  };
  ASSERT_TRUE(ui.execute("core.init_ledger", {{"root", ledger_.string()}, {"day", "2024-01-01"}}));
  // An edit while no ledger is loaded gives nothing.
  { std::ofstream(ledger_ / "main.bean", std::ios::app) << "; before the load\n"; }
  std::this_thread::sleep_for(400ms);
  auto loaded = ui.execute("core.load", {{"root", ledger_.string()}});
  ASSERT_TRUE(loaded && loaded->response.ok);
  ASSERT_TRUE(ui.execute("core.file_write", {{"path", "notes.txt"}, {"text", ""}}));
  { std::ofstream(ledger_ / "main.bean", std::ios::app) << "; edited elsewhere\n"; }

  EXPECT_EQ(next_event(), (json{{"command", "core.init_ledger"}}));
  EXPECT_EQ(next_event(), (json{{"command", "core.file_write"}}));
  EXPECT_EQ(next_event(), (json{{"source", "external"}}));
  // Announced once: nothing more comes over several intervals, before the next write's event.
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(ui.execute("core.file_write", {{"path", "notes.txt"}, {"text", "x"}}));
  EXPECT_EQ(next_event(), (json{{"command", "core.file_write"}}));
}

TEST_F(HostLifecycle, AWatchIntervalTooLongToWaitForMeansNever) {
  // Past about 9.2e12 ms a wait no longer fits the clock; the largest value must not become none.
  for (const char* value : {"18446744073709551615", "9300000000000"}) {
    SCOPED_TRACE(value);
    start({std::string("TARNWICK_WATCH_MS=") + value});
    auto ui = connect("ui");
    auto events = connect("cli");
    ASSERT_TRUE(events.subscribe());
    ASSERT_TRUE(
        ui.execute("core.init_ledger", {{"root", ledger_.string()}, {"day", "2024-01-01"}}));
    ASSERT_TRUE(ui.execute("core.load", {{"root", ledger_.string()}}));
    { std::ofstream(ledger_ / "main.bean", std::ios::app) << "; edited elsewhere\n"; }
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(ui.execute("core.file_write", {{"path", "notes.txt"}, {"text", ""}}));
    for (const char* command : {"core.init_ledger", "core.file_write"}) {
      auto e = events.read_event();
      ASSERT_TRUE(e) << e.error().message();
      EXPECT_EQ(e->data, (json{{"command", command}}));
    }
    host_.reset();  // the next host of this folder starts only once this one is gone
    fs::remove_all(ledger_);
    fs::create_directory(ledger_);
  }
}

// Whether an answer is the line a client the host has no descriptor for reads before its
// connection ends.
bool turned_away(const json& answer) {
  return answer.is_object() && answer.value("id", -1) == 0 && answer.value("ok", true) == false &&
         answer["error"].value("code", "") == "host_unavailable" &&
         answer["error"].value("message", "") ==
             "宿主暂时无法接受新连接：Too many open files (os error 24)";
}

TEST_F(HostLifecycle, RunningOutOfDescriptorsRefusesNewcomersAndServesOn) {
  // Started with a soft limit below the hard one, the host takes all it may have.
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max < 256) GTEST_SKIP() << "the hard limit is already low";
  rlimit low{64, mine.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  start();
  ::setrlimit(RLIMIT_NOFILE, &mine);
  {
    std::ifstream limits("/proc/" + std::to_string(host_->pid()) + "/limits");
    std::string line;
    while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
    }
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, hard) << line;
  }
  auto ui = connect("ui");

  // Then it is left with few descriptors, and a crowd arrives.
  rlimit tight{32, 32};
  ASSERT_EQ(::prlimit(host_->pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  {
    std::vector<std::unique_ptr<RawConn>> crowd;
    for (int i = 0; i < 64; ++i) crowd.push_back(std::make_unique<RawConn>(socket()));
    // Each newcomer is either served or told why not, then cut off: none is dropped unanswered.
    int served = 0, refused = 0;
    for (auto& c : crowd) {
      auto answer = c->call(1, "hello", {{"token", token()}, {"client", "cli"}});
      ASSERT_TRUE(answer.is_object()) << "a newcomer got no answer";
      if (answer["ok"] == true) {
        ++served;
        continue;
      }
      EXPECT_TRUE(turned_away(answer)) << answer.dump();
      EXPECT_FALSE(c->lines().line(5s).has_value()) << "the refused connection ends";
      ++refused;
    }
    EXPECT_GT(refused, 0);
    EXPECT_GT(served, 0);
    EXPECT_FALSE(host_->wait_exit(0ms).has_value()) << host_->err().rest(1s);
    // The connection it had still works.
    auto status = ui.execute("core.host_status", json::object());
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_TRUE(status->response.ok);
  }
  // Once the crowd has gone, newcomers are served again.
  auto later = connect("cli");
  EXPECT_TRUE(later.execute("core.host_status", json::object()));
}

// A command that finds no descriptor left says so, whatever file it could not open: never that
// a file, a folder or the ledger is missing.
TEST_F(HostLifecycle, CommandsWithoutDescriptorsNameTheShortage) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max < 256) GTEST_SKIP() << "the hard limit is already low";
  start();
  auto ui = connect("ui");
  make_ledger(ui, {"Assets:Bank"});
  rlimit tight{64, 64};
  ASSERT_EQ(::prlimit(host_->pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  struct Case {
    std::string command;
    json input;
  } cases[] = {
      {"core.create_account", account_input("Expenses:Food")},
      {"core.file_write", {{"path", "notes.txt"}, {"text", "x"}}},
      {"core.load", {{"root", ledger_.string()}}},
      {"core.add_entry", entry_input("Assets:Bank", "Assets:Bank")},
  };
  {
    // Connections held open until the host has no descriptor left: the next one is turned away.
    std::vector<std::unique_ptr<RawConn>> crowd;
    bool refused = false;
    for (int i = 0; i < 128 && !refused; ++i) {
      crowd.push_back(std::make_unique<RawConn>(socket()));
      auto answer = crowd.back()->call(1, "hello", {{"token", token()}, {"client", "cli"}});
      ASSERT_TRUE(answer.is_object());
      refused = turned_away(answer);
    }
    ASSERT_TRUE(refused) << "the host never ran out of descriptors";
    for (const auto& c : cases) {
      SCOPED_TRACE(c.command);
      auto answer = ui.execute(c.command, c.input);
      ASSERT_TRUE(answer) << answer.error().message();
      ASSERT_TRUE(answer->response.error.has_value());
      EXPECT_NE(answer->response.error->message.find("Too many open files"), std::string::npos)
          << answer->response.error->code << ": " << answer->response.error->message;
    }
  }
  // Descriptors free again: the same commands work.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    auto written = ui.execute("core.file_write", {{"path", "notes.txt"}, {"text", "x"}});
    ASSERT_TRUE(written);
    if (written->response.ok) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << written->response.error->message;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(read_file(ledger_ / "notes.txt"), "x");
}

// The ledger's writes at the descriptor limit say that descriptors ran out, not that the files
// need mending; the ledger is read again as soon as they are free, so the next write works.
TEST_F(HostLifecycle, WritesWithoutDescriptorsNameTheLimitAndWorkOnceFreed) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max < 256) GTEST_SKIP() << "the hard limit is already low";
  // Without the watcher, only the commands themselves read the ledger again.
  start({"TARNWICK_WATCH_MS=0"});
  auto ui = connect("ui");
  make_ledger(ui, {"Assets:Bank", "Assets:Cash", "Expenses:Food", "Expenses:Old"});
  struct Case {
    std::string command;
    json input;
  } cases[] = {
      {"core.create_account", account_input("Expenses:Travel")},
      {"core.update_account", {{"account", "Assets:Bank"}, {"metadata", {{"bank", "Town Bank"}}}}},
      {"core.rename_account", {{"account", "Assets:Cash"}, {"newAccount", "Assets:Wallet"}}},
      {"core.close_account", {{"account", "Expenses:Old"}, {"day", "2024-03-01"}}},
      {"core.calibrate",
       {{"account", "Assets:Bank"},
        {"day", "2024-01-31"},
        {"real", {{"value", "100"}, {"currency", "CNY"}}},
        {"splits", json::array()},
        {"padRemainder", true}}},
      {"core.add_entry", entry_input("Expenses:Food", "Assets:Bank")},
  };
  const std::string fds = "/proc/" + std::to_string(host_->pid()) + "/fd";
  auto open_descriptors = [&] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(fds)) ++n;
    return n;
  };
  const std::size_t idle = open_descriptors();
  rlimit tight{64, 64};
  ASSERT_EQ(::prlimit(host_->pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  {
    std::vector<std::unique_ptr<RawConn>> crowd;
    bool refused = false;
    for (int i = 0; i < 100; ++i) {
      crowd.push_back(std::make_unique<RawConn>(socket()));
      auto answer = crowd.back()->call(1, "hello", {{"token", token()}, {"client", "cli"}});
      ASSERT_TRUE(answer.is_object());
      refused = refused || turned_away(answer);
    }
    ASSERT_TRUE(refused) << "the host never ran out of descriptors";
    // A read first: it finds the files unreadable for the moment and tries to read them again.
    auto read = ui.execute("core.accounts", json::object());
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_TRUE(read->response.error.has_value());
    EXPECT_NE(read->response.error->message.find("Too many open files"), std::string::npos)
        << read->response.error->code << ": " << read->response.error->message;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.command);
      auto answer = ui.execute(c.command, c.input);
      ASSERT_TRUE(answer) << answer.error().message();
      ASSERT_TRUE(answer->response.error.has_value());
      EXPECT_NE(answer->response.error->message.find("Too many open files"), std::string::npos)
          << answer->response.error->code << ": " << answer->response.error->message;
    }
  }
  // The crowd gone, and its descriptors closed by the host: every write works at its first try.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (open_descriptors() > idle + 4) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << open_descriptors() << " still open";
    std::this_thread::sleep_for(10ms);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto answer = ui.execute(c.command, c.input);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_TRUE(answer->response.ok)
        << answer->response.error->code << ": " << answer->response.error->message;
  }
}

TEST_F(HostLifecycle, WatcherSwitchedOffByZero) {
  start({"TARNWICK_WATCH_MS=0"});
  auto ui = connect("ui");
  auto events = connect("cli");
  ASSERT_TRUE(events.subscribe());
  ASSERT_TRUE(ui.execute("core.init_ledger", {{"root", ledger_.string()}, {"day", "2024-01-01"}}));
  ASSERT_TRUE(ui.execute("core.load", {{"root", ledger_.string()}}));
  ASSERT_TRUE(events.read_event());
  { std::ofstream(ledger_ / "main.bean", std::ios::app) << "; edited elsewhere\n"; }
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(ui.execute("core.file_write", {{"path", "notes.txt"}, {"text", ""}}));
  auto next = events.read_event();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->data, (json{{"command", "core.file_write"}}));
}

}  // namespace
}  // namespace tarnwick::e2e
