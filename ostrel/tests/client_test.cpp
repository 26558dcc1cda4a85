/*
 * Tests HostClient against a scripted host at the other end of a real local socket, so framing,
 * numbering, time limits and closing are checked on actual bytes. The fixture's serve binds the
 * endpoint on the test's thread, then runs one script for one connection on a second thread while
 * the test drives the client. What a script writes into the test's locals may be read only after
 * thread_ is joined. Ids are counted from the handshake, hello being 1 and the first request 2,
 * and the scripts and expectations rely on that.
 */
#include "ostrel/client.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "ostrel/endpoint.h"
#include "ostrel/transport.h"
#include "test_support.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using client::HostClient;
using error::HostError;
using error::IoErrorKind;
using json = nlohmann::json;
using ledger_commands::descriptor::Scope;
using testing::EnvGuard;
using testing::TempDir;

constexpr char kRoot[] = "/books/family";

// The host's end of one connection, driven by a test script.
struct Peer {
  // Members are initialised in declaration order, so stream must stay declared before reader. The
  // reader is given the member, not the parameter, which has been moved from by then.
  explicit Peer(transport::Stream s) : stream(std::move(s)), reader(stream) {}

  // Keeps the line feed. An empty string means the stream ended or the read failed. The limit of 1
  // GiB lets a request of full length through in one piece.
  std::string read_raw_line() {
    std::string line;
    auto n = reader.read_line(line, std::size_t(1) << 30);
    return n ? line : std::string();
  }
  // Gives a null value at the end of the stream. Malformed text makes parse throw, and an
  // exception that leaves a script ends the whole test process, as nothing on that thread catches
  // it.
  json read_request() {
    const std::string line = read_raw_line();
    return line.empty() ? json() : json::parse(line);
  }
  // A failed write is ignored, since some clients under test hang up while the script is still
  // sending.
  void send(std::string_view line) { (void)stream.write_all(line); }
  // Put together by hand, so a script can answer with any id, right or wrong. dump() without an
  // indent yields no line breaks, so the answer stays one line.
  void answer_ok(std::uint64_t id, const json& data) {
    send("{\"id\":" + std::to_string(id) + ",\"ok\":true,\"data\":" + data.dump() +
         ",\"diagnostics\":[],\"warnings\":[]}\n");
  }
  // Takes exactly one line off the stream, so it has to come first in a script.
  void answer_hello() {
    json hello = read_request();
    answer_ok(hello.value("id", 0), {{"apiVersion", 1}, {"pid", 4242}, {"root", kRoot}});
  }

  transport::Stream stream;
  transport::LineReader reader;
};

// A host stand-in: a real socket at the ledger's endpoint in a temporary runtime folder, and a
// token file in a temporary state folder. One connection is served by `script` on a thread.
class FakeHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client is never told a socket path. This variable leads it to the folder in which serve
    // binds, so it must be set before any connect.
    env_.set("XDG_RUNTIME_DIR", runtime_.path().string());
    state_ = state_root_.path() / "state";
    fs::create_directories(state_);
    // The line ending is deliberate: the hello must carry the token without it. The temporary
    // stream is closed at the end of this statement, so the file is complete before a client reads
    // it.
    std::ofstream(endpoint::token_path(state_)) << "secret-token\r\n";
  }
  // Covers tests that return early or do not join themselves, as destroying a joinable thread
  // would end the process. The body's locals are gone by now, the client included, so a script
  // blocked in a read meets the end of the stream.
  void TearDown() override {
    if (thread_.joinable()) thread_.join();
  }

  // Call it again only after joining thread_, because assigning to a joinable thread ends the
  // process. A failed assertion in here leaves only this function, not the test that called it.
  void serve(std::function<void(Peer&)> script) {
    // Bound before the thread starts, so a client that connects at once finds the socket and waits
    // in its queue.
    auto listener = transport::platform::Listener::bind(runtime_.path(), endpoint::identity(kRoot));
    ASSERT_TRUE(listener) << listener.error().text;
    // The thread owns the listener, whose destructor removes the socket file, so the next round of
    // a table test can bind the same path.
    thread_ = std::thread([l = std::move(*listener), script = std::move(script)]() mutable {
      // Waits without a time limit: a test that calls serve and never connects would hang in the
      // join.
      auto stream = l.accept();
      if (!stream) return;
      // Destroyed when the script returns, which closes the connection. Scripts end a connection
      // simply by returning.
      Peer peer(std::move(*stream));
      script(peer);
    });
  }

  ledger_core::Result<HostClient, HostError> connect(std::vector<Scope> scopes = {}) {
    return HostClient::connect_at_with_scopes(kRoot, state_, "cli", scopes);
  }

  TempDir runtime_;
  TempDir state_root_;
  fs::path state_;
  EnvGuard env_;
  std::thread thread_;
};

// Hello takes id 1, capabilities 2 and execute 3. The repeated scope must reach the host as given,
// neither sorted nor merged.
TEST_F(FakeHostTest, HelloThenRequestsNumberedInOrder) {
  json seen_hello, seen_execute;
  std::vector<std::uint64_t> ids;
  serve([&](Peer& peer) {
    seen_hello = peer.read_request();
    peer.answer_ok(1, {{"apiVersion", 1}, {"pid", 4242}, {"root", kRoot}});
    // Round 0 answers capabilities and round 1 execute, which is why the execute response is
    // expected to hold n = 1.
    for (int i = 0; i < 2; ++i) {
      json req = peer.read_request();
      ids.push_back(req["id"]);
      if (req["method"] == "execute") seen_execute = req;
      peer.answer_ok(req["id"], {{"n", i}});
    }
  });
  auto client = connect({Scope::LedgerWrite, Scope::LedgerRead, Scope::LedgerWrite});
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ(client->host_info(), (protocol::HostInfo{1, 4242, kRoot}));

  auto caps = client->request("capabilities", json::object());
  ASSERT_TRUE(caps) << caps.error().message();
  EXPECT_EQ(caps->id, 2u);
  auto exec = client->execute("core.accounts", {{"b", 1}, {"a", 2}});
  ASSERT_TRUE(exec) << exec.error().message();
  EXPECT_EQ(exec->id, 3u);
  EXPECT_EQ(exec->response.data, (json{{"n", 1}}));
  // The script's writes to ids and the two seen values are complete and visible only after this.
  thread_.join();

  EXPECT_EQ(seen_hello["id"], 1);
  EXPECT_EQ(seen_hello["method"], "hello");
  EXPECT_EQ(seen_hello["params"], (json{{"apiVersion", 1},
                                        {"client", "cli"},
                                        {"scopes", {"ledger:write", "ledger:read", "ledger:write"}},
                                        {"token", "secret-token"}}));
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{2, 3}));
  // Compared as text to fix the exact bytes: the input was given as b, a and goes out as a, b
  // because json objects keep their keys sorted. An execute without a confirmation argument sends
  // confirmed as false.
  EXPECT_EQ(seen_execute["params"].dump(),
            R"({"command":"core.accounts","confirmed":false,"input":{"a":2,"b":1}})");
}

TEST_F(FakeHostTest, EventsWhileWaitingAreQueuedInOrder) {
  serve([&](Peer& peer) {
    peer.answer_hello();
    json sub = peer.read_request();
    peer.send("{\"event\":\"ledger.changed\",\"data\":{\"command\":\"core.add_entry\"}}\n");
    peer.send("\r\n");  // blank lines are skipped while a response is awaited
    peer.send("{\"event\":\"job.progress\",\"data\":null}\n");
    peer.answer_ok(sub["id"], {{"subscribed", true}});
    json exec = peer.read_request();
    // Data stands before the event name here, so recognising an event must not depend on the order
    // of keys.
    peer.send("{\"data\":3,\"event\":\"job.completed\"}\n");
    peer.answer_ok(exec["id"], json::array());
    // A late response met by read_event is dropped.
    peer.answer_ok(77, nullptr);
    // Has no entry in the expected list: read_event must pass over a message in array form without
    // returning it or failing.
    peer.send("[\"ledger.calibrated\",{\"command\":\"core.calibrate\"}]\n");
    peer.send("{\"event\":\"ledger.changed\",\"data\":4}\n");
  });
  auto client = connect();
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE(client->subscribe());
  auto exec = client->execute("core.balance", json::object());
  ASSERT_TRUE(exec) << exec.error().message();

  // The first three arrive while a response is awaited and come from the queue. The last is sent
  // after the execute answer, behind the two lines that are dropped.
  const protocol::EventMessage expected[] = {
      {"ledger.changed", {{"command", "core.add_entry"}}},
      {"job.progress", nullptr},
      {"job.completed", 3},
      {"ledger.changed", 4},
  };
  for (const auto& want : expected) {
    SCOPED_TRACE(want.event);
    auto got = client->read_event();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want);
  }
}

// Each case is the host's reply to request 3, after hello (1) and an answered capabilities (2).
// Columns in the JSON errors count bytes of the line without its line feed: {"id":3, has 8, hence
// column 8.
TEST_F(FakeHostTest, AnswersToAPendingRequest) {
  struct Case {
    std::string name;
    std::string host_sends;  // after answering hello and one request (id 2)
    // Tells whether request returns a response at all, not whether that response is a success: the
    // id 0 case is true here although its response says ok false.
    bool ok;
    std::uint64_t id;      // when ok
    HostError::Kind kind;  // when not ok
    std::string message;   // exact, or a prefix ending in "…"
  } cases[] = {
      {"own id",
       R"({"warnings":[],"diagnostics":[],"id":3,"ok":true})"
       "\n",
       true,
       3,
       {},
       ""},
      {"id 0 ends the wait",
       R"({"id":0,"ok":false,"diagnostics":[],"warnings":[],"error":{"code":"payload_too_large","message":"IPC 单帧超过 8388608 字节"}})"
       "\n",
       true,
       0,
       {},
       ""},
      {"foreign id",
       R"({"id":9,"ok":true,"diagnostics":[],"warnings":[]})"
       "\n",
       false, 0, HostError::Kind::Protocol, "协议错误：响应 id 不匹配：期望 3，实际 9"},
      {"not json", "{\"id\":3,\n", false, 0, HostError::Kind::Protocol,
       "协议错误：宿主消息不是合法 JSON：EOF while parsing a value at line 1 column 8"},
      {"event name null",
       R"({"event":null,"data":1})"
       "\n",
       false, 0, HostError::Kind::Protocol,
       "协议错误：宿主事件不合法：invalid type: null, expected a string"},
      {"event without data",
       R"({"event":"ledger.changed"})"
       "\n",
       false, 0, HostError::Kind::Protocol, "协议错误：宿主事件不合法：missing field `data`"},
      {"response without id",
       R"({"ok":true,"diagnostics":[],"warnings":[]})"
       "\n",
       false, 0, HostError::Kind::Protocol, "协议错误：宿主响应不合法：missing field `id`"},
      {"response without warnings",
       R"({"id":3,"ok":true,"diagnostics":[]})"
       "\n",
       false, 0, HostError::Kind::Protocol, "协议错误：宿主响应不合法：missing field `warnings`"},
      {"not utf-8", "{\"id\":3,\"x\":\"\xff\"}\n", false, 0, HostError::Kind::Io,
       "宿主 IO 错误：stream did not contain valid UTF-8"},
      {"connection ended", "", false, 0, HostError::Kind::Unavailable,
       "宿主不可用：宿主连接已关闭"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve([&](Peer& peer) {
      peer.answer_hello();
      json first = peer.read_request();
      peer.answer_ok(first["id"], nullptr);
      // The request is taken off the socket before the reply. In the case that sends nothing,
      // closing earlier could make the client's write fail instead of its read.
      peer.read_request();
      peer.send(c.host_sends);
    });
    auto client = connect();
    ASSERT_TRUE(client) << client.error().message();
    ASSERT_TRUE(client->request("capabilities", nullptr));
    auto got = client->request("job.get", {{"jobId", 1}});
    // The script refers to this round's case, and the next serve needs a thread_ that has been
    // joined.
    thread_.join();
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->id, c.id);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), c.kind);
      EXPECT_EQ(got.error().message(), c.message);
      // Only the Io case is expected to carry an underlying error, so the pointer is followed for
      // that kind alone.
      if (c.kind == HostError::Kind::Io) {
        EXPECT_EQ(got.error().io_error()->kind, IoErrorKind::InvalidData);
      }
    }
  }
}

// The code invalid_token has a kind of its own; another refusal becomes Unavailable with the
// host's message, or a fixed text when no error is given. An accepted hello with missing or
// incomplete data is a Protocol error instead.
TEST_F(FakeHostTest, HelloRefusals) {
  struct Case {
    std::string answer;
    HostError::Kind kind;
    std::string message;
  } cases[] = {
      {R"({"id":1,"ok":false,"diagnostics":[],"warnings":[],"error":{"code":"invalid_token","message":"宿主 token 不匹配"}})",
       HostError::Kind::InvalidToken, "认证失败：token 不匹配"},
      {R"({"id":1,"ok":false,"diagnostics":[],"warnings":[],"error":{"code":"invalid_argument","message":"未知 scope：x"}})",
       HostError::Kind::Unavailable, "宿主不可用：未知 scope：x"},
      {R"({"id":1,"ok":false,"diagnostics":[],"warnings":[]})", HostError::Kind::Unavailable,
       "宿主不可用：宿主拒绝握手"},
      {R"({"id":1,"ok":true,"diagnostics":[],"warnings":[]})", HostError::Kind::Protocol,
       "协议错误：hello 响应不合法：invalid type: null, expected struct HostInfo"},
      {R"({"id":1,"ok":true,"data":{"apiVersion":1,"root":"/r"},"diagnostics":[],"warnings":[]})",
       HostError::Kind::Protocol, "协议错误：hello 响应不合法：missing field `pid`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    serve([&](Peer& peer) {
      peer.read_request();
      peer.send(c.answer + "\n");
    });
    auto got = connect();
    thread_.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), c.kind);
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST_F(FakeHostTest, MissingTokenFailsAtOnceEvenWithAHostListening) {
  fs::remove(endpoint::token_path(state_));
  // Bound here rather than through serve, whose thread would wait forever for a client that never
  // connects.
  auto listener = transport::platform::Listener::bind(runtime_.path(), endpoint::identity(kRoot));
  ASSERT_TRUE(listener);
  const auto start = std::chrono::steady_clock::now();
  auto got = connect();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "宿主不可用：账本宿主未运行");
  // A client that had connected would wait for the hello answer, which takes five seconds to time
  // out. Staying under one second shows that the missing token is noticed first.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(FakeHostTest, NoEndpointFailsAfterFiveSecondsNamingIt) {
  const auto start = std::chrono::steady_clock::now();
  auto got = connect();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), HostError::Kind::Unavailable);
  const std::string socket = endpoint::socket_path(runtime_.path(), endpoint::identity(kRoot));
  // rfind from position 0 tests for a prefix. The system's own error text follows the colon and is
  // left open.
  EXPECT_EQ(got.error().message().rfind("宿主不可用：无法连接宿主 " + socket + "：", 0), 0u)
      << got.error().message();
  // The lower bound proves that the client kept trying, with 100 ms of slack; the upper one leaves
  // room for a slow machine.
  EXPECT_GE(elapsed, std::chrono::milliseconds(4900));
  EXPECT_LT(elapsed, std::chrono::seconds(7));
}

TEST_F(FakeHostTest, ShutdownEndsABlockedEventReaderWhetherOrNotTheHostAnswers) {
  for (const bool host_answers : {true, false}) {
    SCOPED_TRACE(host_answers ? "the host answers the close" : "the host does not answer");
    std::string close_line;
    // In the silent round the script holds the connection for up to 10 seconds or until the
    // client's end closes. A reader that waited for the host would exceed the 5 second bound
    // below.
    serve([&](Peer& peer) {
      peer.answer_hello();
      close_line = peer.read_raw_line();
      if (host_answers) {
        peer.answer_ok(0, {{"closed", true}});
        return;  // the script returns and the connection ends
      }
      // Neither answered nor closed by the host for a long while.
      pollfd p{peer.stream.native_handle(), POLLRDHUP, 0};
      (void)::poll(&p, 1, 10000);
    });
    auto client = connect();
    ASSERT_TRUE(client) << client.error().message();
    auto shutdown = client->shutdown_handle();
    ASSERT_TRUE(shutdown);
    std::thread closer([&] {
      // Gives read_event time to block first, so that the close has to end a read already under
      // way.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      shutdown->close();
    });
    const auto start = std::chrono::steady_clock::now();
    auto got = client->read_event();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    closer.join();
    thread_.join();
    EXPECT_EQ(close_line, "{\"id\":0,\"method\":\"close\"}\n");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "宿主不可用：宿主连接已关闭");
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    shutdown->close();  // the connection is gone: nothing happens
  }
}

// The same kind of line is skipped while a response is awaited, but is an error for read_event.
// Column 0 shows that the two spaces are trimmed before parsing.
TEST_F(FakeHostTest, BlankLineFailsAnEventRead) {
  serve([&](Peer& peer) {
    peer.answer_hello();
    peer.send("  \n");
  });
  auto client = connect();
  ASSERT_TRUE(client) << client.error().message();
  auto got = client->read_event();
  thread_.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "协议错误：宿主消息不是合法 JSON：EOF while parsing a value at line 1 column 0");
}

// The request line `method` {"command": "x", "input": text} of id `id` is exactly `size` bytes,
// its line feed included.
std::string text_for_request_of(std::size_t size, std::uint64_t id) {
  const auto line = [&](const std::string& text) {
    return protocol::to_line(*protocol::write_request(protocol::Request{
        id, "execute", json{{"command", "x"}, {"confirmed", false}, {"input", text}}}));
  };
  // Measures the line with empty text. The size asked for must be at least this, or the
  // subtraction below wraps around. The id counts too: one with more digits leaves less room for
  // text.
  const std::size_t frame = line("").size();
  // The letter needs no escaping in JSON, so each one adds exactly one byte to the line.
  return std::string(size - frame, 'a');
}

// The refused request uses up id 3 without reaching the host, which therefore sees 2 and then 4.
TEST_F(FakeHostTest, ARequestLongerThanTheHostTakesIsAnsweredHereAndNeverSent) {
  std::vector<json> seen;
  serve([&](Peer& peer) {
    peer.answer_hello();
    for (int i = 0; i < 2; ++i) {
      json req = peer.read_request();
      seen.push_back(json{{"id", req["id"]}, {"size", req.dump().size()}});
      peer.answer_ok(req["id"], nullptr);
    }
  });
  auto client = connect();
  ASSERT_TRUE(client) << client.error().message();
  // Exactly as long as the host takes: sent. One byte longer: refused as the host would refuse
  // it, and the connection goes on.
  auto fits = client->execute("x", text_for_request_of(protocol::kMaxRequestLine, 2));
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_TRUE(fits->response.ok);
  auto too_long = client->execute("x", text_for_request_of(protocol::kMaxRequestLine + 1, 3));
  ASSERT_TRUE(too_long) << too_long.error().message();
  EXPECT_EQ(too_long->id, 3u);
  // The client makes this response itself, so it is compared whole with what the host would have
  // written.
  EXPECT_EQ(
      protocol::write_response(*too_long),
      R"({"id":3,"ok":false,"diagnostics":[],"warnings":[],"error":{"code":"payload_too_large","message":"IPC 单帧超过 8388608 字节"}})");
  EXPECT_TRUE(client->usable());
  auto after = client->execute("core.accounts", json::object());
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_TRUE(after->response.ok);
  thread_.join();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["id"], 2);
  EXPECT_EQ(seen[1]["id"], 4);
}

// Unlike the refusal made by the client itself, this one leaves the connection unusable. The
// caller still gets the host's answer as a response, and only the following call fails.
TEST_F(FakeHostTest, TheHostsRefusalOfAnOverlongLineEndsTheConnection) {
  serve([&](Peer& peer) {
    peer.answer_hello();
    (void)peer.read_request();
    peer.send(
        R"({"id":0,"ok":false,"diagnostics":[],"warnings":[],"error":{"code":"payload_too_large","message":"IPC 单帧超过 8388608 字节"}})"
        "\n");
  });
  auto client = connect();
  ASSERT_TRUE(client) << client.error().message();
  auto refused = client->execute("core.accounts", json::object());
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->response.error->code, "payload_too_large");
  EXPECT_FALSE(client->usable());
  thread_.join();
  auto next = client->execute("core.accounts", json::object());
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), "宿主不可用：宿主连接已关闭");
}

TEST_F(FakeHostTest, AnAnswerLineLongerThanTheBoundFailsAndEndsTheConnection) {
  // Length of the answer with empty data, plus one for the line feed. Filling up with the bound
  // minus this gives a line of exactly the bound.
  const std::size_t frame =
      std::string(R"({"id":2,"ok":true,"data":"","diagnostics":[],"warnings":[]})").size() + 1;
  // Starts as true, so that only a write that really failed can turn it false.
  bool sent_all = true;
  serve([&](Peer& peer) {
    peer.answer_hello();
    json req = peer.read_request();
    // Exactly as long as an answer may be.
    peer.send(R"({"id":2,"ok":true,"data":")" + std::string(client::kMaxAnswerLine - frame, 'd') +
              R"(","diagnostics":[],"warnings":[]})"
              "\n");
    req = peer.read_request();
    // Far longer, and without end: the client stops reading and closes the connection.
    sent_all =
        static_cast<bool>(peer.stream.write_all(std::string(3 * client::kMaxAnswerLine, '7')));
  });
  auto client = connect();
  ASSERT_TRUE(client) << client.error().message();
  auto fits = client->execute("core.entries", json::object());
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->response.data->get<std::string>().size(), client::kMaxAnswerLine - frame);
  auto endless = client->execute("core.entries", json::object());
  // Returns only because the client has hung up: the socket cannot buffer three times the bound,
  // so the script's write blocks until it is read or fails.
  thread_.join();
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().message(), "协议错误：宿主应答超过 8388608 字节");
  EXPECT_FALSE(sent_all);
  EXPECT_FALSE(client->usable());
  auto next = client->execute("core.entries", json::object());
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), "宿主不可用：宿主连接已关闭");
}

TEST_F(FakeHostTest, AHostThatDoesNotAnswerHelloFailsAfterItsTimeLimit) {
  // Starts as a text no read would give, so the empty string at the end proves that the script saw
  // the client close the connection.
  std::string after_hello = "open";
  serve([&](Peer& peer) {
    (void)peer.read_request();
    after_hello = peer.read_raw_line();  // the end of the stream, once the client gives up
  });
  const auto start = std::chrono::steady_clock::now();
  auto client = connect();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  thread_.join();
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "宿主不可用：宿主在 5 秒内没有应答 hello");
  EXPECT_GE(elapsed, std::chrono::milliseconds(4900));
  EXPECT_LT(elapsed, std::chrono::seconds(7));
  EXPECT_EQ(after_hello, "");
}

// The data alone is as long as the bound, so the whole line is certainly over it. In contrast to
// an overlong answer, the same connection goes on and delivers the next event.
TEST_F(FakeHostTest, AnEventLineLongerThanTheBoundIsSkipped) {
  serve([&](Peer& peer) {
    peer.answer_hello();
    peer.send(R"({"event":"parser.invoke","data":")" + std::string(client::kMaxEventLine, 'f') +
              "\"}\n");
    peer.send(R"({"event":"ledger.changed","data":1})"
              "\n");
  });
  auto client = connect();
  ASSERT_TRUE(client) << client.error().message();
  auto got = client->read_event();
  thread_.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (protocol::EventMessage{"ledger.changed", 1}));
}

}  // namespace
}  // namespace ostrel
