// The host's framing rules on one connection.

#include "host_harness.h"

namespace tarnwick::e2e {
namespace {

using json = nlohmann::json;
using HostFrames = HostSandbox;

std::string error_text(const json& answer) {
  return answer["error"]["code"].get<std::string>() + ": " +
         answer["error"]["message"].get<std::string>();
}

// A request line of exactly `size` bytes, its line feed included, padded inside the params.
std::string padded_request(std::uint64_t id, std::size_t size) {
  const std::string head = R"({"id":)" + std::to_string(id) + R"(,"method":"cancel","params":")";
  const std::string tail = "\"}\n";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(HostFrames, TheLimitIsEightMebibytesWithTheLineFeed) {
  start();
  auto conn = raw("cli");
  ASSERT_TRUE(conn->send(padded_request(7, 8388608)));
  auto fits = json::parse(conn->lines().line().value_or("null"));
  EXPECT_EQ(fits["id"], 7);
  EXPECT_EQ(fits["ok"], true);

  // One byte more: the whole line is read, answered with id 0, and nothing after it runs.
  ASSERT_TRUE(conn->send(
      padded_request(8, 8388609) +
      R"({"id":9,"method":"execute","params":{"command":"core.init_ledger","input":{"root":")" +
      ledger_.string() + R"(","day":"2024-01-01"}}})" + "\n"));
  auto too_long = json::parse(conn->lines().line().value_or("null"));
  EXPECT_EQ(too_long["id"], 0);
  EXPECT_EQ(error_text(too_long), "payload_too_large: IPC 单帧超过 8388608 字节");
  EXPECT_FALSE(conn->lines().line(2s).has_value());  // then the end of the stream
  EXPECT_FALSE(fs::exists(ledger_ / "main.bean"));
}

TEST_F(HostFrames, BadLinesAreAnsweredWithIdZeroAndTheConnectionStays) {
  start();
  auto conn = raw("cli");
  conn->send("\xff\n");
  auto bad_utf8 = json::parse(conn->lines().line().value_or("null"));
  EXPECT_EQ(bad_utf8["id"], 0);
  EXPECT_EQ(error_text(bad_utf8),
            "invalid_argument: 请求不是 UTF-8：invalid utf-8 sequence of 1 bytes from index 0");
  conn->send("\n");
  auto blank = json::parse(conn->lines().line().value_or("null"));
  EXPECT_EQ(blank["id"], 0);
  EXPECT_EQ(error_text(blank),
            "invalid_argument: 请求不是合法 JSON：EOF while parsing a value at line 1 column 0");
  auto still = conn->call(3, "execute", {{"command", "core.host_status"}});
  EXPECT_EQ(still["id"], 3);
  EXPECT_EQ(still["ok"], true);
}

TEST_F(HostFrames, CloseBeforeHelloIsRefusedAndStillCloses) {
  start();
  RawConn conn(socket());
  auto answer = conn.call(4, "close", nullptr);
  EXPECT_EQ(answer["id"], 4);
  EXPECT_EQ(error_text(answer), "invalid_token: 请先完成 hello 认证");
  EXPECT_FALSE(conn.lines().line(2s).has_value());
}

}  // namespace
}  // namespace tarnwick::e2e
