// Opens the real application window under a virtual X server on a test page that drives the
// application through window.__TARNWICK__, then checks what the page reported and what happened
// to the host process when the window closed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/client.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

pid_t spawn(const std::vector<std::string>& args, int stdout_fd = -1) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits for `pid` up to `limit`; kills it when the limit passes. Returns the wait status.
int wait_for(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "process " << pid << " did not end in time";
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return status;
}

bool alive(pid_t pid) { return kill(pid, 0) == 0; }

class ShellSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: the host's socket path under it must fit a Unix socket address.
    static int counter = 0;
    dir_ = fs::temp_directory_path() /
           ("tw-smoke-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "run");
    fs::create_directories(dir_ / "ledger");
    chmod((dir_ / "run").c_str(), 0700);
    setenv("TARNWICK_HOME", (dir_ / "home").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    setenv("TARNWICK_HOST_BIN", OSTREL_BIN, 1);
    // The web process sandbox cannot start as root inside a container.
    setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs the smoke program on the test page; returns the page's report.
  json run_window() {
    const std::string url =
        "file://" + std::string(SHELL_SMOKE_PAGE) + "?root=" + (dir_ / "ledger").string();
    const pid_t pid = spawn({"xvfb-run", "-a", "-s", "-screen 0 1280x800x24", SHELL_SMOKE_BIN, url,
                             (dir_ / "report.json").string(), screenshot().string()});
    EXPECT_GT(pid, 0);
    const int status = wait_for(pid, std::chrono::seconds(120));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    std::ifstream in(dir_ / "report.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return json::parse(text, nullptr, false);
  }

  fs::path screenshot() const {
    return fs::path(SHELL_SMOKE_OUT_DIR) /
           (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".png");
  }

  fs::path dir_;
};

TEST_F(ShellSmoke, PageDrivesTheApplicationAndClosingReapsTheStartedHost) {
  const json report = run_window();
  ASSERT_TRUE(report.is_object()) << report;
  const json& a = report["answers"];

  // Before any ledger the local catalogue answers, in catalogue order.
  EXPECT_EQ(a["capabilities"]["ok"], true);
  EXPECT_GT(a["capabilities"]["count"].get<int>(), 20);
  EXPECT_EQ(a["unknown"]["ok"], false);
  EXPECT_EQ(a["unknown"]["error"], "Command Load_ledger not found");
  for (const char* key : {"init", "load", "create", "add", "status", "balance"}) {
    EXPECT_EQ(a[key]["ok"], true) << key << ": " << a[key];
  }
  EXPECT_EQ(report["balance"], "12.50");

  bool reset = false;
  bool changed_by_add = false;
  for (const auto& e : report["events"]) {
    if (e["name"] == "plugin-registry-reset") reset = true;
    if (e["name"] == "ledger-changed" && e["command"] == "core.add_entry") {
      changed_by_add = true;
    }
  }
  EXPECT_TRUE(reset);
  EXPECT_TRUE(changed_by_add) << report["events"];
  EXPECT_TRUE(fs::is_regular_file(screenshot()));

  // The application started this host: closing the window killed and reaped it.
  const pid_t host = report.value("hostPid", 0);
  ASSERT_GT(host, 0);
  EXPECT_FALSE(alive(host));
}

TEST_F(ShellSmoke, ClosingLeavesAnAdoptedHostRunning) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const pid_t host = spawn({OSTREL_BIN, "--root", (dir_ / "ledger").string()}, out[1]);
  close(out[1]);
  ASSERT_GT(host, 0);
  char c = 0;
  while (read(out[0], &c, 1) == 1 && c != '\n') {
  }
  close(out[0]);

  // A client of our own keeps the host from stopping when the window's connections leave.
  auto keeper = ostrel::client::HostClient::connect_as_with_scopes(dir_ / "ledger", "cli", {});
  ASSERT_TRUE(keeper) << keeper.error().message();

  const json report = run_window();
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["hostPid"], host);
  EXPECT_TRUE(alive(host));
  int status = 0;
  EXPECT_EQ(waitpid(host, &status, WNOHANG), 0) << "the adopted host ended with the window";
  // It still serves.
  auto answer = keeper->execute("core.host_status", json::object());
  EXPECT_TRUE(answer && answer->response.ok);
  kill(host, SIGTERM);
  wait_for(host, std::chrono::seconds(10));
}

}  // namespace
