// Opens the real application window under a virtual X server on a test page that drives the
// application through window.__TARNWICK__, then checks what the page reported and what happened
// to the host process when the window closed.

#include <gtest/gtest.h>

#include "ostrel/client.h"
#include "window_harness.h"

namespace tarnwick_gui {
namespace {

class ShellSmoke : public ::testing::Test {
 protected:
  WindowRun run_window() {
    return folders_.run_page(
        SHELL_SMOKE_PAGE,
        screenshot_path(::testing::UnitTest::GetInstance()->current_test_info()->name()));
  }

  WindowFolders folders_;
};

TEST_F(ShellSmoke, PageDrivesTheApplicationAndClosingReapsTheStartedHost) {
  const WindowRun run = run_window();
  EXPECT_TRUE(run.exited_normally()) << "status " << run.status;
  const json& report = run.report;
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
  EXPECT_TRUE(fs::is_regular_file(
      screenshot_path(::testing::UnitTest::GetInstance()->current_test_info()->name())));

  // The application started this host: closing the window killed and reaped it.
  const pid_t host = report.value("hostPid", 0);
  ASSERT_GT(host, 0);
  EXPECT_FALSE(alive(host));
}

TEST_F(ShellSmoke, ClosingLeavesAnAdoptedHostRunning) {
  const pid_t host = folders_.start_host();
  ASSERT_GT(host, 0);

  // A client of our own keeps the host from stopping when the window's connections leave.
  auto keeper = ostrel::client::HostClient::connect_as_with_scopes(folders_.ledger(), "cli", {});
  ASSERT_TRUE(keeper) << keeper.error().message();

  const WindowRun run = run_window();
  EXPECT_TRUE(run.exited_normally()) << "status " << run.status;
  ASSERT_TRUE(run.report.is_object());
  EXPECT_EQ(run.report["hostPid"], host);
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
}  // namespace tarnwick_gui
