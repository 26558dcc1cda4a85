// The host's framing rules on one connection.

#include <future>

#include "host_harness.h"

namespace tarnwick::e2e {
namespace {

using json = nlohmann::json;
using HostFrames = HostSandbox;

// Joins the code and message of a refusal into one string, so a single comparison in the tests
// below pins both.
std::string error_text(const json& answer) {
  return answer["error"]["code"].get<std::string>() + ": " +
         answer["error"]["message"].get<std::string>();
}

// A request line of exactly `size` bytes, its line feed included, padded inside the params.
std::string padded_request(std::uint64_t id, std::size_t size) {
  // For id 7 the head is 36 bytes and the tail 3, so a size of 8388608 leaves 8388569 bytes of
  // padding. `size` must be at least head plus tail, because the subtraction is unsigned.
  const std::string head = R"({"id":)" + std::to_string(id) + R"(,"method":"cancel","params":")";
  const std::string tail = "\"}\n";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(HostFrames, TheLimitIsEightMebibytesWithTheLineFeed) {
  start();
  auto conn = raw("cli");
  ASSERT_TRUE(conn->send(padded_request(7, 8388608)));
  // When no line arrives, "null" still parses, so the checks below fail on a null id instead of
  // the parse throwing.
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
  // The second request went out in the same send and would create a ledger, so the missing file is
  // the evidence that it was not run.
  EXPECT_FALSE(fs::exists(ledger_ / "main.bean"));
}

TEST_F(HostFrames, BadLinesAreAnsweredWithIdZeroAndTheConnectionStays) {
  start();
  auto conn = raw("cli");
  // The byte 0xff can never occur in UTF-8, so this line fails at index 0, before any JSON
  // parsing.
  conn->send("\xff\n");
  auto bad_utf8 = json::parse(conn->lines().line().value_or("null"));
  EXPECT_EQ(bad_utf8["id"], 0);
  EXPECT_EQ(error_text(bad_utf8),
            "invalid_argument: 请求不是 UTF-8：invalid utf-8 sequence of 1 bytes from index 0");
  // An empty line counts as a request and gets its own answer; it is not skipped.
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
  // Built directly because `raw()` would say hello first.
  RawConn conn(socket());
  auto answer = conn.call(4, "close", nullptr);
  EXPECT_EQ(answer["id"], 4);
  EXPECT_EQ(error_text(answer), "invalid_token: 请先完成 hello 认证");
  EXPECT_FALSE(conn.lines().line(2s).has_value());
}

// Leaves an unfinished request on two subscribed connections, then runs a write that needs both of
// them to receive an event. If the host waited for the rest of a line before sending, the approval
// request would not arrive and the write would stall.
TEST_F(HostFrames, HalfARequestLineHoldsUpNoEvent) {
  start();
  auto events = raw("cli");
  ASSERT_EQ(events->call(2, "subscribe", nullptr)["ok"], true);
  auto interface = raw("ui");
  ASSERT_EQ(interface->call(2, "subscribe", nullptr)["ok"], true);
  // Both have sent part of their next request and wait before the rest of it.
  ASSERT_TRUE(events->send(R"({"id":9,"method":"clo)"));
  ASSERT_TRUE(interface->send(R"({"id":8,)"));

  // An outside write asks the interface for approval, and its change reaches the subscriber.
  auto cli = connect("cli");
  // `execute` does not return until the approval is given, so it runs on another thread while this
  // one plays the interface. `cli` is declared before the future, whose destructor waits for the
  // task, so the captured reference stays valid.
  auto written = std::async(std::launch::async, [&] {
    return cli.execute("core.init_ledger", {{"root", ledger_.string()}, {"day", "2024-01-01"}});
  });
  auto request = json::parse(interface->lines().line().value_or("null"));
  ASSERT_EQ(request["event"], "approval.request") << request.dump();
  // The approval goes over a second "ui" connection, since bytes sent on `interface` now would be
  // joined to its half-written request.
  auto approved = raw("ui")->call(
      2, "approval.result", {{"requestId", request["data"]["requestId"]}, {"approved", true}});
  EXPECT_EQ(approved["ok"], true) << approved.dump();
  auto answer = written.get();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->response.ok);
  auto changed = json::parse(events->lines().line().value_or("null"));
  // Compares the whole object, so an extra field in the event fails the test too.
  EXPECT_EQ(changed,
            (json{{"data", {{"command", "core.init_ledger"}}}, {"event", "ledger.changed"}}));

  // The rest of each line completes its request.
  ASSERT_TRUE(events->send("se\"}\n"));
  EXPECT_EQ(json::parse(events->lines().line().value_or("null"))["id"], 9);
  // The line feed is a separate ordinary literal, because inside a raw string \n would be two
  // characters.
  ASSERT_TRUE(interface->send(R"("method":"cancel"})"
                              "\n"));
  // This connection is subscribed as well, so events may come before the answer. A missing line
  // becomes null, which has no "event" and ends the loop with a failed id check.
  for (;;) {
    auto line = json::parse(interface->lines().line().value_or("null"));
    if (line.contains("event")) continue;
    EXPECT_EQ(line["id"], 8) << line.dump();
    break;
  }
}

}  // namespace
}  // namespace tarnwick::e2e

namespace tarnwick::e2e {
namespace {

using json = nlohmann::json;
using HostHello = HostSandbox;

// The refusals run on one connection, which shows that a failed hello leaves it open for another
// try.
TEST_F(HostHello, ChecksInOrderAndAFailedSecondHelloKeepsTheFirst) {
  start();
  RawConn conn(socket());
  EXPECT_EQ(error_text(conn.call(1, "subscribe", nullptr)), "invalid_token: 请先完成 hello 认证");
  const std::string good = token();
  // Most cases also carry mistakes that a later check would catch, so the error returned reveals
  // the order: params shape, apiVersion, token, scopes, client. The second case has a wrong token
  // and an unknown scope, yet reports the version.
  struct Case {
    json params;
    std::string error;
  } refusals[] = {
      {nullptr,
       "invalid_argument: hello 参数不合法：invalid type: null, expected struct HelloParams"},
      {{{"token", "wrong"}, {"apiVersion", 2}, {"scopes", {"ledger:admin"}}},
       "invalid_argument: 不支持的 apiVersion：2"},
      {{{"token", "wrong"}, {"scopes", {"ledger:admin"}}, {"client", "robot"}},
       "invalid_token: 宿主 token 不匹配"},
      {{{"token", good}, {"scopes", {"ledger:admin"}}, {"client", "robot"}},
       "invalid_argument: 未知 scope：ledger:admin"},
      {{{"token", good}, {"client", "robot"}}, "invalid_argument: 未知客户端：robot"},
  };
  // Id 1 went to the subscribe above, so the refusals use 2 to 6 and the accepted hello gets 7.
  std::uint64_t id = 2;
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.params.dump());
    auto answer = conn.call(id, "hello", c.params);
    EXPECT_EQ(answer["id"], id);
    EXPECT_EQ(error_text(answer), c.error);
    ++id;
  }
  // "file:write" is listed twice on purpose: a repeated scope is accepted.
  auto hello = conn.call(id++, "hello",
                         {{"token", good},
                          {"client", "cli"},
                          {"scopes", {"file:write", "ledger:read", "file:write"}}});
  ASSERT_EQ(hello["ok"], true) << hello.dump();
  EXPECT_EQ(hello["data"]["root"], ledger_.string());
  EXPECT_EQ(error_text(conn.call(id++, "hello", {{"token", "wrong"}, {"client", "ui"}})),
            "invalid_token: 宿主 token 不匹配");
  // Still the first identity: a "cli" with "file:write", not a "ui".
  EXPECT_EQ(error_text(conn.call(id++, "approval.result", {{"requestId", 1}, {"approved", true}})),
            "permission_denied: 只有 UI 可以返回审批结果");
  // The list depends on the scopes of the hello that succeeded, so no command needing
  // "ledger:write" may appear in it.
  auto caps = conn.call(id++, "capabilities", nullptr);
  ASSERT_EQ(caps["ok"], true);
  std::vector<std::string> ids;
  for (const auto& d : caps["data"]["commands"]) {
    ids.push_back(d["id"]);
    for (const auto& scope : d["scopes"]) EXPECT_NE(scope, "ledger:write") << d["id"];
  }
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  for (const char* visible : {"core.host_status", "core.file_write", "core.accounts"})
    EXPECT_NE(std::find(ids.begin(), ids.end(), visible), ids.end()) << visible;
  // A command outside the granted scopes is left out of the list altogether.
  EXPECT_EQ(std::find(ids.begin(), ids.end(), "core.add_entry"), ids.end());
}

}  // namespace
}  // namespace tarnwick::e2e
