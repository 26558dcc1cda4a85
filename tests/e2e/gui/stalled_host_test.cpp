// A host that stops answering: stopped outright, or answering with a line that never ends or with
// half a line and then nothing. Every call that meets it ends with a clear error, the window's own
// thread never waits for it, and closing the window ends the program within a few seconds.

#include <gtest/gtest.h>

#include <fstream>

#include "fake_host.h"
#include "ostrel/client.h"
#include "window_harness.h"

namespace tarnwick_gui {
namespace {

TEST(WindowStalledHost, CallsMeetingAStoppedHostEndAndClosingTheWindowEndsTheProgram) {
  // The window's own host, or one started by hand that the window adopted (and cannot end).
  for (const bool adopted : {false, true}) {
    SCOPED_TRACE(adopted ? "adopted" : "started by the window");
    WindowFolders folders;
    const pid_t by_hand = adopted ? folders.start_host() : -1;
    // A client of our own keeps a host started by hand from stopping for want of clients while
    // the window starts, however long that takes.
    std::optional<ostrel::client::HostClient> keeper;
    if (adopted) {
      auto client =
          ostrel::client::HostClient::connect_as_with_scopes(folders.ledger(), "cli", {});
      ASSERT_TRUE(client) << client.error().message();
      keeper.emplace(std::move(*client));
    }
    std::optional<pid_t> host;
    const WindowRun run =
        folders.run_page(test_page("stalled.html"), screenshot_path("stalled"),
                         std::chrono::seconds(90), "", [&](const PageRun& page) {
                           if (host) return;
                           for (const auto& answer : page.answers_so_far()) {
                             if (answer.command != "execute_command" || !answer.ok) continue;
                             host = json::parse(answer.text)["data"]["pid"].get<pid_t>();
                             ASSERT_EQ(kill(*host, SIGSTOP), 0);
                             const fs::path signal = folders.ledger() / ".ledger/plugins/signal";
                             fs::create_directories(signal);
                             std::ofstream(signal / "data.json") << "true\n";
                           }
                         });
    ASSERT_TRUE(host.has_value());
    if (adopted) {
      EXPECT_EQ(*host, by_hand);
    }
    EXPECT_TRUE(run.exited_normally()) << "status " << run.status;
    EXPECT_TRUE(run.report.is_object()) << run.report;

    // The export dialog runs on the window's thread: answered at once, not after the call that
    // holds the attached-host lock while it waits on the stopped host.
    EXPECT_EQ(rejection(member(run.report, "exportDialog")),
              (json{{"code", "plugin_not_found"}, {"message", "插件未安装：not-installed"}}));
    // A new connection to the stopped host: its hello has a time limit.
    EXPECT_EQ(rejection(member(run.report, "reply")),
              (json{{"code", "host_unavailable"},
                    {"message", "宿主不可用：宿主在 5 秒内没有应答 hello"}}));
    EXPECT_EQ(member(run.report, "pending"), "started");

    // Closed while a call still waited on the stopped host: the program ended within a few
    // seconds, and took with it the host it had started.
    EXPECT_TRUE(run.exit_after_report.has_value());
    if (run.exit_after_report) {
      std::printf(
          "closing the window with a stopped %s host: the program ended %lld ms after the "
          "page reported\n",
          adopted ? "adopted" : "started", static_cast<long long>(run.exit_after_report->count()));
      EXPECT_LT(*run.exit_after_report, std::chrono::seconds(10));
    }
    if (adopted) {
      EXPECT_TRUE(alive(*host));
      kill(*host, SIGKILL);
      wait_for(*host, std::chrono::seconds(10));
      continue;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (alive(*host) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(alive(*host));
    if (alive(*host)) kill(*host, SIGKILL);
  }
}

// The stand-in host answers "hello", "core.load" and "core.accounts"; "test.endless" gets a line
// far longer than any answer may be, without end, and "test.half" half a line.
TEST(WindowStalledHost, AnEndlessOrHalfAnswerEndsTheCallAndTheNextOneReconnects) {
  WindowFolders folders;
  using corvane_app_lib::testing::FakeHost;
  FakeHost host(folders.ledger(), [](const ostrel::protocol::Request& request) {
    const std::string command = request.params.value("command", "");
    return FakeHost::CommandResponse::success(command == "core.accounts" ? json::array()
                                                                         : json::object());
  });
  host.misbehave(
      [](const ostrel::protocol::Request& request) -> std::optional<FakeHost::RawAnswer> {
        const std::string command = request.params.value("command", "");
        if (command == "test.endless")
          return FakeHost::RawAnswer{"{\"id\":" + std::string(16 << 20, '7')};
        if (command == "test.half") {
          return FakeHost::RawAnswer{"{\"id\":" + std::to_string(request.id) + ",\"ok\":tr"};
        }
        return std::nullopt;
      });
  const WindowRun run = folders.run_page(test_page("misbehaving.html"),
                                         screenshot_path("misbehaving"), std::chrono::seconds(150));
  ASSERT_TRUE(run.exited_normally()) << "status " << run.status;
  ASSERT_TRUE(run.report.is_object()) << run.report;

  EXPECT_EQ(
      rejection(member(run.report, "endless")),
      (json{{"code", "host_unavailable"}, {"message", "协议错误：宿主应答超过 8388608 字节"}}));
  EXPECT_EQ(
      rejection(member(run.report, "half")),
      (json{{"code", "host_unavailable"}, {"message", "宿主不可用：宿主在 60 秒内没有应答"}}));
  EXPECT_GE(member(run.report, "halfSeconds"), json(59));
  // Each broken connection was given up and the next call made a new one.
  for (const char* step : {"afterEndless", "afterHalf"}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(member(member(run.report, step), "ok"), json(true)) << member(run.report, step);
  }
  // A call that ran out of time may have been carried out: it is never sent again.
  EXPECT_EQ(host.requests("execute").size(), 7u);
  int half = 0;
  for (const auto& r : host.requests("execute"))
    half += r.params.value("command", "") == "test.half";
  EXPECT_EQ(half, 1);
  ASSERT_TRUE(run.exit_after_report.has_value());
  EXPECT_LT(*run.exit_after_report, std::chrono::seconds(10));
  host.stop();
}

}  // namespace
}  // namespace tarnwick_gui
