// Many clients at once on one host.

#include <atomic>

#include "host_harness.h"

namespace tarnwick::e2e {
namespace {

using json = nlohmann::json;
using HostLoad = HostSandbox;

TEST_F(HostLoad, FiftyClientsGetEveryAnswerOnTheirOwnConnection) {
  start();
  {
    auto ui = connect("ui");
    ASSERT_TRUE(
        ui.execute("core.init_ledger", {{"root", ledger_.string()}, {"day", "2024-01-01"}}));
    ASSERT_TRUE(ui.execute("core.load", {{"root", ledger_.string()}}));
  }
  constexpr int kClients = 50;
  constexpr int kRequests = 200;
  std::atomic<int> answered{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      auto client = ostrel::client::HostClient::connect_at(ledger_, state_dir(), "cli");
      if (!client) {
        ++wrong;
        return;
      }
      for (int i = 0; i < kRequests; ++i) {
        // Alternate a ledger read and the host's own status; each answer must be this client's.
        auto r = (i % 2 == 0) ? client->execute("core.accounts", json::object())
                              : client->execute("core.host_status", json::object());
        // HostClient checks the id; a crossed answer is a protocol error.
        if (!r || !r->response.ok || r->id != static_cast<std::uint64_t>(i + 2)) {
          ++wrong;
          return;
        }
        ++answered;
      }
    });
  }
  // Meanwhile clients vanish in the middle of a request.
  for (int k = 0; k < 10; ++k) {
    RawConn quitter(socket());
    quitter.send(R"({"id":1,"method":"hello","params":{"token":")" + token() +
                 R"("}})"
                 "\n");
    quitter.send(R"({"id":2,"method":"execute","params":{"command":"core.acc)");
    std::this_thread::sleep_for(5ms);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(answered.load(), kClients * kRequests);
  // Every connection that ended, with or without a hello, is counted out.
  auto after = connect("cli");
  json status;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  do {
    auto r = after.execute("core.host_status", json::object());
    ASSERT_TRUE(r && r->response.ok);
    status = *r->response.data;
  } while (status["clients"] != 1 && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(status["clients"], 1);
}

}  // namespace
}  // namespace tarnwick::e2e
