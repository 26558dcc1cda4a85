// Requests larger than the host takes: the window refuses them itself, the host it started goes
// on serving (the same process), and another client connected meanwhile keeps its connection: its
// write there waits for the user's approval and runs once approved.

#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "ostrel/client.h"
#include "window_harness.h"

namespace tarnwick_gui {
namespace {

TEST(WindowPayload, RequestsOverTheFrameLimitAreRefusedWithoutLosingTheHost) {
  WindowFolders folders;
  std::optional<ostrel::client::HostClient> client;
  std::string client_error;
  std::future<std::string> cli;
  std::optional<std::string> cli_outcome;
  const WindowRun run = folders.run_page(
      test_page("payload.html"), screenshot_path("payload"), std::chrono::seconds(180), "",
      [&](const PageRun& page) {
        if (!client_error.empty()) return;
        if (cli.valid()) {
          // The page ends once the client has its answer: the window stops the host it started
          // as it closes, which would cut a write still on its way back.
          if (cli_outcome || cli.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            return;
          cli_outcome = cli.get();
          const fs::path signal = folders.ledger() / ".ledger/plugins/cli";
          fs::create_directories(signal);
          std::ofstream(signal / "data.tmp") << json(*cli_outcome).dump() << "\n";
          fs::rename(signal / "data.tmp", signal / "data.json");
          return;
        }
        int statuses = 0;
        for (const auto& answer : page.answers_so_far()) {
          statuses += answer.command == "execute_command" &&
                      answer.text.find("\"pid\":") != std::string::npos;
        }
        if (statuses >= 1 && !client) {
          // An outside client, connected while the page sends what the host cannot take.
          auto c = ostrel::client::HostClient::connect_as_with_scopes(
              folders.ledger(), "cli", {ledger_commands::descriptor::Scope::LedgerWrite});
          if (!c) {
            client_error = c.error().message();
            return;
          }
          client.emplace(std::move(*c));
        }
        if (statuses < 2 || !client) return;
        // Its write on that connection waits for the approval the page gives.
        cli = std::async(std::launch::async, [&]() -> std::string {
          auto r = client->execute("core.create_account", json{{"account", "Assets:Cli"},
                                                               {"currencies", json::array({"CNY"})},
                                                               {"day", "2024-01-01"},
                                                               {"metadata", json::object()}});
          if (!r) return r.error().message();
          return r->response.ok ? "ok" : r->response.error->code;
        });
      });
  ASSERT_EQ(client_error, "");
  ASSERT_TRUE(cli_outcome.has_value());
  ASSERT_TRUE(run.exited_normally()) << "status " << run.status << ", cli: " << *cli_outcome;
  ASSERT_TRUE(run.report.is_object()) << run.report;

  const json too_large = {{"code", "payload_too_large"}, {"message", "IPC 单帧超过 8388608 字节"}};
  EXPECT_EQ(member(run.report, "fileWrite"), (json{{"ok", false}, {"e", too_large}}));
  // A relayed command answers as the host would have: a response that failed.
  EXPECT_EQ(member(run.report, "command"), (json{{"ok", true},
                                                 {"v",
                                                  {{"ok", false},
                                                   {"diagnostics", json::array()},
                                                   {"warnings", json::array()},
                                                   {"error", too_large}}}}));
  // The same host process before and after.
  const json pids = member(run.report, "pids");
  ASSERT_TRUE(pids.is_array() && pids.size() == 2) << pids;
  EXPECT_EQ(pids[0], pids[1]);
  EXPECT_EQ(member(run.report, "approved"), (json{{"ok", true}, {"v", nullptr}}));
  EXPECT_EQ(*cli_outcome, "ok");
  EXPECT_EQ(member(run.report, "cli"), "ok");
  EXPECT_FALSE(fs::exists(folders.ledger() / "big.txt"));
}

}  // namespace
}  // namespace tarnwick_gui
