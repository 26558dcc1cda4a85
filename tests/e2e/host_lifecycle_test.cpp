// The host's command line, its lock, its signals, its idle stop and its outside-change watcher.

#include <signal.h>
#include <sys/resource.h>

#include <sstream>

#include "host_harness.h"

namespace tarnwick::e2e {
namespace {

using json = nlohmann::json;
using HostLifecycle = HostSandbox;

// The number of connections waiting to be accepted on the listening socket bound to `path`: in
// the system's list of local sockets, those at that path that no process has accepted yet show as
// connecting, without an inode of their own.
std::size_t waiting_connections(const fs::path& path) {
  std::ifstream list("/proc/net/unix");
  std::string line;
  std::getline(list, line);  // the heading
  std::size_t waiting = 0;
  while (std::getline(list, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, name;
    fields >> num >> refs >> protocol >> flags >> type >> state >> inode;
    std::getline(fields >> std::ws, name);
    if (name == path.string() && state == "02" && inode == "0") ++waiting;
  }
  return waiting;
}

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
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(ui.execute("core.file_write", {{"path", "notes.txt"}, {"text", "x"}}));

  EXPECT_EQ(next_event(), (json{{"command", "core.init_ledger"}}));
  EXPECT_EQ(next_event(), (json{{"command", "core.file_write"}}));
  EXPECT_EQ(next_event(), (json{{"source", "external"}}));  // once, within the interval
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
    // The host takes the whole crowd off its queue: each one it keeps or turns away.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (waiting_connections(socket()) > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(waiting_connections(socket()), 0u);
    EXPECT_FALSE(host_->wait_exit(0ms).has_value()) << host_->err().rest(1s);
    // Those it had no descriptor for were turned away: they see the end of the stream.
    const auto refused = std::count_if(crowd.begin(), crowd.end(), [](const auto& c) {
      char byte;
      return ::recv(c->lines().fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    });
    EXPECT_GT(refused, 0);
    EXPECT_LT(refused, 64);
    // The connection it had still works.
    auto status = ui.execute("core.host_status", json::object());
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_TRUE(status->response.ok);
  }
  // Once the crowd has gone, newcomers are served again.
  auto later = connect("cli");
  EXPECT_TRUE(later.execute("core.host_status", json::object()));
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
