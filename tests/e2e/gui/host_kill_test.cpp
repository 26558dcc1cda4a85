// The window keeps its ledger across a host that is killed while calls are in flight: the calls
// that meet the lost host, and those waiting behind them, are answered by the host the window
// starts in its place, with the ledger loaded there, as if the host had never gone.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "window_harness.h"

namespace tarnwick_gui {
namespace {

TEST(WindowHostKill, CallsInFlightWhenTheHostIsKilledAreAnsweredByTheNextHost) {
  WindowFolders folders;
  std::vector<pid_t> killed;
  const WindowRun run =
      folders.run_page(test_page("host_kill.html"), screenshot_path("host_kill"),
                       std::chrono::seconds(120), "", [&](const PageRun& page) {
                         // Each status the page asked for names the host to kill next.
                         std::vector<pid_t> hosts;
                         for (const auto& answer : page.answers_so_far()) {
                           if (answer.command == "execute_command" && answer.ok)
                             hosts.push_back(json::parse(answer.text)["data"]["pid"].get<pid_t>());
                         }
                         // Statuses come before and after each round: the one before round n is
                         // number 2n.
                         if (hosts.size() != 2 * killed.size() + 1) return;
                         ASSERT_EQ(kill(hosts.back(), SIGKILL), 0);
                         const fs::path sign = folders.ledger() / ".ledger/plugins" /
                                               ("killed-" + std::to_string(killed.size()));
                         fs::create_directories(sign);
                         std::ofstream(sign / "data.json") << "true\n";
                         killed.push_back(hosts.back());
                       });
  ASSERT_TRUE(run.exited_normally()) << "status " << run.status;
  ASSERT_TRUE(run.report.is_object()) << run.report;
  const json rounds = member(run.report, "rounds");
  ASSERT_EQ(rounds.size(), 3u) << run.report;
  EXPECT_EQ(killed.size(), 3u);
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    SCOPED_TRACE(i);
    const json& round = rounds[i];
    EXPECT_EQ(member(round, "answered"), 100);
    EXPECT_EQ(member(round, "failures"), json::array()) << round;
    EXPECT_EQ(member(round, "accounts").size(), 1u) << round;
    EXPECT_NE(member(round, "accounts").dump().find("Assets:Bank"), std::string::npos) << round;
    // A new host served the rest of the round.
    EXPECT_NE(member(round, "before"), member(round, "after")) << round;
    if (i < killed.size()) {
      EXPECT_EQ(member(round, "before"), killed[i]);
    }
  }
}

}  // namespace
}  // namespace tarnwick_gui
