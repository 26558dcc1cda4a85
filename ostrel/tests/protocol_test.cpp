/*
 * Checks the line protocol in both directions. On the way in, FrameReader cuts a byte stream into
 * lines under a size limit, and decode_request_line turns a line into a Request or, if it cannot
 * be read, into a ready Response with id 0. On the way out, the write functions must give exact
 * bytes; the readers for responses, events and host info must give exact refusal texts. The last
 * test fixes the messages and codes of HostError.
 */
#include "ostrel/protocol.h"

#include <gtest/gtest.h>

#include "ostrel/error.h"
#include "test_support.h"

namespace ostrel::protocol {
namespace {

using json = nlohmann::json;

// The message of an id-0 answer, or "" when the line was a request.
std::string answer_text(const std::variant<Request, Response>& got) {
  const auto* answer = std::get_if<Response>(&got);
  if (answer == nullptr) return "";
  // EXPECT is used because the ASSERT macros can only stand in functions returning void, and this
  // one returns a string.
  EXPECT_EQ(answer->id, 0u);
  EXPECT_FALSE(answer->response.ok);
  // Not empty, so that an answer lacking its error cannot pass for a request.
  if (!answer->response.error) return "(no error)";
  return answer->response.error->code + " " + answer->response.error->message;
}

TEST(RequestLineTest, ReadsRequests) {
  // An id may be as large as 18446744073709551615, the top 64-bit value. An id nested under an
  // unknown key does not count. U+3000 (E3 80 80) around the object is trimmed, although JSON does
  // not treat it as white space. Of a key repeated inside params the last value wins, while a
  // repeated top-level id is refused in the next test.
  struct {
    std::string line;
    Request want;
  } cases[] = {
      {"{\"id\":1,\"method\":\"subscribe\"}\n", {1, "subscribe", nullptr}},
      {"[7,\"close\"]\n", {7, "close", nullptr}},
      {"[7,\"close\",{\"b\":1,\"a\":2}]", {7, "close", {{"a", 2}, {"b", 1}}}},
      {"{\"id\":18446744073709551615,\"method\":\"x\",\"params\":null}\n",
       {18446744073709551615ull, "x", nullptr}},
      {"{\"x\":{\"id\":[1,{}]},\"params\":[1],\"method\":\"m\",\"id\":2}\n", {2, "m", {1}}},
      {"{\"id\":3,\"method\":\"m\"}\r\n", {3, "m", nullptr}},
      {"\xE3\x80\x80 {\"id\":3,\"method\":\"m\"} \xE3\x80\x80\n", {3, "m", nullptr}},
      {"{\"id\":4,\"method\":\"execute\",\"params\":{\"command\":\"a\",\"command\":\"b\"}}\n",
       {4, "execute", {{"command", "b"}}}},
      {"{\"id\":5,\"method\":\"m\",\"params\":\"账本\"}\n", {5, "m", "账本"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = decode_request_line(c.line);
    // Comparing with "" prints the answer on failure and stops before std::get, which would throw
    // if the variant held a Response.
    ASSERT_EQ(answer_text(got), "");
    EXPECT_EQ(std::get<Request>(got), c.want);
  }
}

TEST(RequestLineTest, AnswersUnreadableLinesWithIdZero) {
  // The enclosing object counts as one level, so 126 brackets make depth 127, which is accepted,
  // and 127 make depth 128, which is refused.
  const std::string deep127 = "{\"id\":1,\"method\":\"m\",\"params\":" + std::string(126, '[') +
                              std::string(126, ']') + "}";
  const std::string deep128 = "{\"id\":1,\"method\":\"m\",\"params\":" + std::string(127, '[') +
                              std::string(127, ']') + "}";
  ASSERT_EQ(answer_text(decode_request_line(deep127)), "");

  const std::string bad = "invalid_argument 请求不是合法 JSON：";
  // Columns count from 1: in {"id":-1 the number ends at column 8. UTF-8 offsets count from 0. The
  // whole line is checked as UTF-8 before it is parsed: "ab\xF0\x9F\x98" is not JSON from its
  // first byte, yet the answer is about the bytes at index 2.
  struct {
    std::string line;
    std::string answer;  // a prefix where it ends with "…"
  } cases[] = {
      {"{\"id\":1,\"method\":\"hello\",\"id\":2}\n",
       bad + "duplicate field `id` at line 1 column 29"},
      {"{\"method\":\"execute\"}\n", bad + "missing field `id` at line 1 column 20"},
      {"{}\n", bad + "missing field `id` at line 1 column 2"},
      {"{\"id\":1}\n", bad + "missing field `method` at line 1 column 8"},
      {"\"x\"\n", bad + "invalid type: string \"x\", expected struct Request at line 1 column 3"},
      {"5\n", bad + "invalid type: integer `5`, expected struct Request at line 1 column 1"},
      {"null\n", bad + "invalid type: null, expected struct Request at line 1 column 4"},
      {"{\"id\":-1,\"method\":\"m\"}\n",
       bad + "invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {"{\"id\":1.0,\"method\":\"m\"}\n",
       bad + "invalid type: floating point `1.0`, expected u64 at line 1 column 9"},
      {"{\"id\":\"1\",\"method\":\"m\"}\n",
       bad + "invalid type: string \"1\", expected u64 at line 1 column 9"},
      {"{\"id\":1,\"method\":\"close\"} {\"id\":2,\"method\":\"close\"}\n",
       bad + "trailing characters at line 1 column 27"},
      {"[1]\n",
       bad + "invalid length 1, expected struct Request with 3 elements at line 1 column 3"},
      {"[1,\"m\",null,4]\n", bad + "trailing characters at line 1 column 13"},
      {"\n", bad + "EOF while parsing a value at line 1 column 0"},
      {" \r\n", bad + "EOF while parsing a value at line 1 column 0"},
      {deep128, bad + "recursion limit exceeded…"},
      {"\xff\n", "invalid_argument 请求不是 UTF-8：invalid utf-8 sequence of 1 bytes from index 0"},
      {"{\"a\":\"\xE4\xB8\"}\n",
       "invalid_argument 请求不是 UTF-8：invalid utf-8 sequence of 2 bytes from index 6"},
      {"{\"a\":\"\xED\xA0\x80\"}\n",  // a surrogate
       "invalid_argument 请求不是 UTF-8：invalid utf-8 sequence of 1 bytes from index 6"},
      {"ab\xF0\x9F\x98",
       "invalid_argument 请求不是 UTF-8：incomplete utf-8 byte sequence from index 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 60));
    const std::string got = answer_text(decode_request_line(c.line));
    if (c.answer.ends_with("…")) {
      // The marker "…" takes three bytes in UTF-8, hence the 3.
      const std::string prefix = c.answer.substr(0, c.answer.size() - 3);
      EXPECT_EQ(got.substr(0, prefix.size()), prefix) << got;
    } else {
      EXPECT_EQ(got, c.answer);
    }
  }
}

// What a frame reader makes of `input` given in pieces of at most `piece` bytes, each piece only
// as large as the reader takes: every line, or "<too long>". `taken` is how much of the input the
// reader asked for.
std::vector<std::string> frames_of(const std::string& input, std::size_t piece,
                                   std::size_t* taken = nullptr) {
  FrameReader reader;
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    // Pending frames are taken out before anything is fed, as the reader has no room while a line
    // waits to be consumed.
    while (auto frame = reader.next()) {
      auto* line = std::get_if<std::string_view>(&*frame);
      out.push_back(line ? std::string(*line) : "<too long>");
      reader.consume();
    }
    // Checked before the input is: after an over-long line the reader can finish with bytes still
    // unread, which is what `taken` brings to light.
    if (reader.finished()) break;
    if (pos == input.size()) {
      // end() releases a last line that has no line feed, so the loop goes round once more to
      // collect it.
      reader.end();
      continue;
    }
    const std::size_t n = std::min({reader.room(), piece, input.size() - pos});
    // Input is left at this point, so zero means that room() is zero with no frame pending;
    // without this exit the loop would spin forever.
    if (n == 0) {
      ADD_FAILURE() << "the reader takes nothing and gives nothing";
      break;
    }
    reader.feed(std::string_view(input).substr(pos, n));
    pos += n;
  }
  if (taken) *taken = pos;
  return out;
}

TEST(RequestFrameTest, CutsLinesAsTheBytesArrive) {
  // Holds a blank line, a CRLF ending and a last line without an ending. Terminators stay in the
  // frames, and the piece size must make no difference.
  const std::string input = "[1,\"a\"]\n\n[2,\"b\"]\r\n[3,\"c\"]";
  for (std::size_t piece : {1u, 3u, 7u, 65536u}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(frames_of(input, piece),
              (std::vector<std::string>{"[1,\"a\"]\n", "\n", "[2,\"b\"]\r\n", "[3,\"c\"]"}));
  }
  EXPECT_TRUE(frames_of("", 10).empty());
}

TEST(RequestFrameTest, EnforcesTheLineLimitAndReadsNothingAfterAnOverLongLine) {
  // The length includes the line feed: for 8388608 the 21-byte object is followed by 8388586
  // spaces and one "\n".
  auto padded_request = [](std::size_t total_with_newline) {
    std::string line = "{\"id\":5,\"method\":\"m\"}";
    line.append(total_with_newline - 1 - line.size(), ' ');
    return line + "\n";
  };
  const std::string fits = padded_request(kMaxRequestLine);
  const std::string too_long = padded_request(kMaxRequestLine + 1);
  const std::string next = "[6,\"next\"]\n";
  const std::string endless(kMaxRequestLine + 1 + kMaxDroppedBytes + 100, 'x');
  ASSERT_EQ(fits.size(), 8388608u);
  // At most the limit plus one byte is kept, so room() ends the second row's last long-line feed
  // right at its line feed. In the third row 5 bytes of the long line remain after that; they are
  // fed in one piece with the 11 bytes of `next`, which therefore count as taken but give no
  // frame.
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> frames;
    std::size_t taken;  // bytes the reader took in
  } cases[] = {
      {"a line that just fits, then the next",
       fits + next,
       {fits, next},
       fits.size() + next.size()},
      // The over-long line ends exactly at the limit plus one: nothing after it is read.
      {"over-long by its line feed", too_long + next, {"<too long>"}, too_long.size()},
      {"over-long, dropped up to its line feed",
       std::string(kMaxRequestLine + 5, 'x') + "\n" + next,
       {"<too long>"},
       kMaxRequestLine + 6 + next.size()},
      {"over-long at the end of the stream",
       std::string(kMaxRequestLine + 3, 'x'),
       {"<too long>"},
       kMaxRequestLine + 3},
      // Dropping stops once more than the drop limit has gone.
      {"over-long without end",
       endless,
       {"<too long>"},
       kMaxRequestLine + 1 + kMaxDroppedBytes + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t taken = 0;
    EXPECT_EQ(frames_of(c.input, 65536, &taken), c.frames);
    EXPECT_EQ(taken, c.taken);
  }
}

TEST(RequestFrameTest, APartialLineHoldsAtMostTheLimitPlusOneByte) {
  FrameReader reader;
  const std::string piece(8192, 'x');
  // next() is not called here, so room() runs down to 0: 1024 pieces of 8192 bytes make 8388608,
  // and the last feed is a single byte.
  while (reader.room() > 0)
    reader.feed(std::string_view(piece).substr(0, std::min(piece.size(), reader.room())));
  // Capacity is checked rather than size, since a string that grows by doubling could hold far
  // more than it needs.
  EXPECT_LE(reader.capacity(), kMaxRequestLine + 1);
  // Known to be over-long: what is left of the line is dropped without being kept.
  EXPECT_FALSE(reader.next().has_value());
  // An empty std::string may have a capacity above 0 through its built-in buffer, so the
  // comparison is with a fresh one.
  EXPECT_EQ(reader.capacity(), std::string().capacity());
  reader.feed("tail\n");
  ASSERT_TRUE(reader.next().has_value());
  EXPECT_TRUE(reader.finished());

  // A line stays until it is consumed and then leaves no buffer behind; nothing is fed meanwhile.
  FrameReader small;
  small.feed(std::string(100000, ' ') + "\n");
  ASSERT_TRUE(small.next().has_value());
  EXPECT_EQ(small.room(), 0u);
  EXPECT_FALSE(small.next().has_value());
  small.consume();
  EXPECT_EQ(small.capacity(), std::string().capacity());
  EXPECT_GT(small.room(), 0u);
}

TEST(MessageWriterTest, WritesCompactLinesInDeclarationOrder) {
  // Keys inside params come out sorted, command before input although given the other way round,
  // while id, method and params keep their fixed order. The tab and the quotes are escaped, the
  // Chinese text is not.
  auto request =
      write_request({1, "execute", {{"input", {{"z", "账\t\"本\""}}}, {"command", "c"}}});
  ASSERT_TRUE(request);
  EXPECT_EQ(*request,
            R"({"id":1,"method":"execute","params":{"command":"c","input":{"z":"账\t\"本\""}}})");
  EXPECT_EQ(*write_request({2, "subscribe", nullptr}),
            R"({"id":2,"method":"subscribe","params":null})");
  auto bad = write_request({3, "m", {{"x", "bad\xff"}}});
  ASSERT_FALSE(bad);
  // The offset counts in the written line, not in the value:
  // {"id":3,"method":"m","params":{"x":"bad is 39 bytes long.
  EXPECT_EQ(bad.error(), "invalid utf-8 sequence of 1 bytes from index 39");

  Response ok;
  ok.id = 5;
  ok.response.ok = true;
  ok.response.data = json{{"b", 1}, {"a", json::array()}};
  EXPECT_EQ(write_response(ok),
            R"({"id":5,"ok":true,"data":{"a":[],"b":1},"diagnostics":[],"warnings":[]})");
  // An answer written as text at once makes the same line as its value, whatever its id.
  for (std::uint64_t id : {std::uint64_t{0}, std::uint64_t{5}, ~std::uint64_t{0}}) {
    auto outcome = [] {
      return ledger_commands::bus::Outcome::make(json{{"b", "\u00e9\\"}, {"a", json::array()}},
                                                 {{"unused_pad", "未使用", "a.bean", 3}});
    };
    Response text{id, ledger_commands::bus::wrap_written(outcome())};
    // Without this check the comparison below could pass by writing from values on both sides.
    ASSERT_TRUE(text.response.text);
    EXPECT_EQ(write_response(text), write_response({id, ledger_commands::bus::wrap(outcome())}));
  }
  EXPECT_EQ(
      write_response(line_error("payload_too_large", "IPC 单帧超过 8388608 字节")),
      R"({"id":0,"ok":false,"diagnostics":[],"warnings":[],"error":{"code":"payload_too_large","message":"IPC 单帧超过 8388608 字节"}})");
  EXPECT_EQ(to_line(write_event_message({"ledger.changed", nullptr})),
            "{\"event\":\"ledger.changed\",\"data\":null}\n");
  EXPECT_EQ(host_info_value({1, 77, "/r"}).dump(), R"({"apiVersion":1,"pid":77,"root":"/r"})");
}

TEST(MessageReaderTest, ReadsHostLines) {
  auto response = read_response(
      json::parse(R"({"ok":true,"id":4,"warnings":[],"diagnostics":[],"data":{"x":1},"extra":0})"));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->id, 4u);
  EXPECT_TRUE(response->response.ok);
  EXPECT_EQ(response->response.data, (json{{"x", 1}}));

  // Events and host info may come as arrays, but a response may not: [4,true] is refused below as
  // a sequence.
  auto event = read_event_message(json::parse(R"(["job.started",{"jobId":1}])"));
  ASSERT_TRUE(event) << event.error();
  EXPECT_EQ(*event, (EventMessage{"job.started", {{"jobId", 1}}}));

  // 4294967295 is the largest u32; one more is refused below.
  auto info = read_host_info(json::parse(R"([1,4294967295,"/r"])"));
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(*info, (HostInfo{1, 4294967295u, "/r"}));

  struct {
    std::string what;
    std::string text;
    std::string error;
  } failures[] = {
      {"response", R"([4,true])", "invalid type: sequence, expected struct Response"},
      {"response", R"({"ok":5})", "missing field `id`"},
      {"response", R"({"id":-4,"ok":true})", "invalid value: integer `-4`, expected u64"},
      {"response", R"({"id":4,"diagnostics":[],"warnings":[]})", "missing field `ok`"},
      {"event", R"({"data":1})", "missing field `event`"},
      {"event", R"(["x"])", "invalid length 1, expected struct EventMessage with 2 elements"},
      {"event", R"(["x",1,2])", "invalid length 3, expected fewer elements in array"},
      {"info", R"({"apiVersion":1,"pid":4294967296,"root":"/r"})",
       "invalid value: integer `4294967296`, expected u32"},
      {"info", R"({"root":"/r"})", "missing field `apiVersion`"},
      {"info", R"({"apiVersion":1,"pid":2,"root":7})",
       "invalid type: integer `7`, expected a string"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.what + " " + f.text);
    const json value = json::parse(f.text);
    std::string got;
    // error() is read without a check, so a new row must be one that its reader refuses. A `what`
    // other than "response" or "event" goes to read_host_info.
    if (f.what == "response") {
      got = read_response(value).error();
    } else if (f.what == "event") {
      got = read_event_message(value).error();
    } else {
      got = read_host_info(value).error();
    }
    EXPECT_EQ(got, f.error);
  }
}

TEST(HostErrorTest, TextsAndCodes) {
  using error::HostError;
  using error::IoErrorKind;
  using error::OsError;
  // The first text relies on Linux, where ECONNRESET is 104. In a path, a byte that is not UTF-8
  // becomes U+FFFD (EF BF BD), so the message stays valid text. Codes are coarser than messages:
  // IO, unavailable and protocol errors share host_unavailable.
  struct {
    HostError error;
    std::string message;
    std::string code;
  } cases[] = {
      {OsError::from_errno(ECONNRESET), "宿主 IO 错误：Connection reset by peer (os error 104)",
       "host_unavailable"},
      {HostError::LedgerLocked{"/s/host.lock"}, "账本已被其他宿主锁定：/s/host.lock",
       "ledger_locked"},
      {HostError::LedgerLocked{"/s/\xff/host.lock"},
       "账本已被其他宿主锁定：/s/\xEF\xBF\xBD/host.lock", "ledger_locked"},
      {HostError::InvalidToken{}, "认证失败：token 不匹配", "invalid_token"},
      {HostError::Unavailable{"宿主连接已关闭"}, "宿主不可用：宿主连接已关闭", "host_unavailable"},
      {HostError::Protocol{"x"}, "协议错误：x", "host_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.code(), c.code);
    const auto command_error = c.error.to_command_error();
    EXPECT_EQ(command_error.code, c.code);
    EXPECT_EQ(command_error.message, c.message);
    EXPECT_FALSE(command_error.details);
  }
  EXPECT_EQ(OsError::from_errno(ECONNRESET).kind, IoErrorKind::ConnectionReset);
  EXPECT_EQ(OsError::from_errno(EPIPE).kind, IoErrorKind::BrokenPipe);
  EXPECT_TRUE(OsError::from_errno(ENOTCONN).is_connection_loss());
  EXPECT_FALSE(OsError::from_errno(ENOENT).is_connection_loss());
}

}  // namespace
}  // namespace ostrel::protocol
