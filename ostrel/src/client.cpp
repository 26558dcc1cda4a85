/*
 * Connects to the host that serves one ledger root and exchanges JSON lines with it over a local
 * socket. Connecting reads the token file, opens the endpoint, checks its owner and sends a hello,
 * whose answer fills info_. Requests then go through send_request, which writes one line and reads
 * until a response arrives, queueing events that come in between in pending_; read_event empties
 * that queue before it reads the stream. Both share one buffered reader and nothing here locks it,
 * so calls on a client must not overlap.
 */
#include "ostrel/client.h"

#include <chrono>
#include <optional>
#include <thread>

#include "ledger_core/json/reader.h"
#include "ledger_core/unicode.h"
#include "ostrel/device.h"
#include "ostrel/endpoint.h"

namespace ostrel::client {

namespace fs = std::filesystem;
using error::IoErrorKind;
using error::OsError;
using ledger_core::make_unexpected;
using protocol::EventMessage;
using protocol::Response;

namespace {

// Bounds only the wait for the endpoint to accept; the hello exchange that follows has its own
// kHelloTimeLimit.
constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr auto kConnectRetry = std::chrono::milliseconds(50);
// Ready to send, line feed included, so close() has nothing to serialise.
constexpr std::string_view kCloseLine = "{\"id\":0,\"method\":\"close\"}\n";

auto unavailable(std::string text) {
  return make_unexpected(HostError(HostError::Unavailable{std::move(text)}));
}
auto protocol_error(std::string text) {
  return make_unexpected(HostError(HostError::Protocol{std::move(text)}));
}

// The "event" key alone decides. Whatever lacks it is parsed as a response by send_request and
// passed over by read_event.
bool is_event_line(const nlohmann::json& value) {
  return value.is_object() && value.contains("event");
}

// Retries until the deadline: the host creates its endpoint only once it is ready to serve.
Result<transport::Stream, HostError> open_endpoint(const fs::path& endpoint) {
  const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  for (;;) {
    // A host that stopped taking clients fills its queue; we never wait in connect for it.
    auto stream = transport::Stream::try_connect(endpoint);
    if (stream) return std::move(*stream);
    // Checked after the attempt, so at least one is made and the text reports the latest failure.
    // Pauses of 50 ms within 5 s allow about 100 attempts.
    if (std::chrono::steady_clock::now() >= deadline) {
      return unavailable("无法连接宿主 " + ledger_core::unicode::to_utf8_lossy(endpoint.native()) +
                         "：" + stream.error().text);
    }
    std::this_thread::sleep_for(kConnectRetry);
  }
}

// `what` is appended as it is, so it is either empty or brings its own leading space, as " hello"
// does.
std::string no_answer_text(std::chrono::seconds limit, std::string_view what) {
  return "宿主在 " + std::to_string(limit.count()) + " 秒内没有应答" + std::string(what);
}

// The host's own refusal of a request line longer than it takes.
Response too_large_answer(std::uint64_t id) {
  return Response{
      id, ledger_commands::bus::CommandResponse::failure(ledger_commands::error::CommandError::make(
              "payload_too_large",
              "IPC 单帧超过 " + std::to_string(protocol::kMaxRequestLine) + " 字节"))};
}

bool is_too_large(const Response& response) {
  return !response.response.ok && response.response.error &&
         response.response.error->code == "payload_too_large";
}

// The read end of a connection, read no later than the deadline of the exchange in progress.
class TimedSource : public transport::ByteSource {
 public:
  // Keeps only a reference: the stream must outlive this source.
  explicit TimedSource(transport::Stream& stream) : stream_(stream) {}

  // When empty, read_some goes straight to the stream without a time limit.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Set when a read failed because the deadline passed.
  bool expired = false;

  Result<std::size_t, OsError> read_some(char* buf, std::size_t len) override {
    if (deadline) {
      auto ready = stream_.wait_until(true, *deadline);
      if (!ready) return make_unexpected(ready.error());
      if (!*ready) {
        // The caller gets this failure wrapped as an ordinary IO error; the flag lets send_request
        // tell its own time limit from a timeout reported by the socket.
        expired = true;
        return make_unexpected(OsError::custom(IoErrorKind::TimedOut, "time limit passed"));
      }
    }
    return stream_.read_some(buf, len);
  }

 private:
  transport::Stream& stream_;
};

}  // namespace

void HostShutdown::close() {
  // Never waits: the host may have stopped reading. The host sees the close line, if it went
  // out, and then the end of the stream; a reader of the connection sees its end at once.
  (void)stream_.try_write(kCloseLine);
  // Comes last, because nothing can be sent after it. It runs whatever the write did, so a full
  // queue or a lost connection does not stop the shutdown.
  stream_.shutdown();
}

// Holds two handles on one connection. The member order matters: `source` refers to `read` and
// `reader` to `source`. Those references would dangle if the object moved, so HostClient keeps it
// behind a unique_ptr and can itself be moved freely.
struct HostClient::Connection {
  transport::Stream write;
  transport::Stream read;
  TimedSource source{read};
  transport::LineReader reader{source};

  Connection(transport::Stream w, transport::Stream r) : write(std::move(w)), read(std::move(r)) {}

  // Writes the whole line before the deadline; false when it passed first.
  Result<bool, OsError> write_before(std::string_view bytes,
                                     std::chrono::steady_clock::time_point deadline) {
    while (!bytes.empty()) {
      auto sent = write.try_write(bytes);
      if (!sent) return make_unexpected(sent.error());
      bytes.remove_prefix(*sent);
      if (bytes.empty()) break;
      // Waits only when nothing was taken; after a partial write it tries again at once. Ten bytes
      // taken as 4, 0 and 6 wait once, after the 0.
      if (*sent == 0) {
        auto ready = write.wait_until(false, deadline);
        if (!ready) return make_unexpected(ready.error());
        // Part of the line may already be out. The caller must then give up the connection, since
        // a further request would be read as the rest of this one.
        if (!*ready) return false;
      }
    }
    return true;
  }
};

HostClient::HostClient(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {}
// The moves and the destructor are defaulted here because unique_ptr needs the complete Connection
// to destroy it.
HostClient::HostClient(HostClient&&) noexcept = default;
HostClient& HostClient::operator=(HostClient&&) noexcept = default;
HostClient::~HostClient() = default;

Result<HostClient, HostError> HostClient::connect_at(const fs::path& root,
                                                     const fs::path& state_dir,
                                                     std::string_view client) {
  return connect_at_with_scopes(root, state_dir, client, {});
}

Result<HostClient, HostError> HostClient::connect_as_with_scopes(const fs::path& root,
                                                                 std::string_view client,
                                                                 const std::vector<Scope>& scopes) {
  return connect_at_with_scopes(root, device::state_dir(root), client, scopes);
}

Result<HostClient, HostError> HostClient::connect_at_with_scopes(const fs::path& root,
                                                                 const fs::path& state_dir,
                                                                 std::string_view client,
                                                                 const std::vector<Scope>& scopes) {
  // The identity comes from the normalised root, so "/a/b" and "/a/b/" lead to the same socket.
  const std::string identity = endpoint::identity(root);
  // A token file that is missing, unreadable or not UTF-8 is reported as a host that is not
  // running, and the socket is not tried.
  auto token_file = transport::read_private_file(endpoint::token_path(state_dir));
  if (!token_file || ledger_core::json::utf8_error(*token_file))
    return unavailable("账本宿主未运行");
  // Trimmed so that a line feed at the end of the file does not become part of the token.
  const std::string token(ledger_core::unicode::trim_white_space(*token_file));

  const fs::path socket = endpoint::socket_path(endpoint::default_runtime_dir(), identity);
  auto stream = open_endpoint(socket);
  if (!stream) return make_unexpected(stream.error());
  // The token goes only to a host of our own user.
  auto same_user = stream->peer_is_same_user();
  if (!same_user) return make_unexpected(HostError(same_user.error()));
  if (!*same_user) {
    return unavailable("无法连接宿主 " + ledger_core::unicode::to_utf8_lossy(socket.native()) +
                       "：端点属于其他用户");
  }
  // Cloned before the stream is moved into the connection below.
  auto read_end = stream->try_clone();
  if (!read_end) return make_unexpected(HostError(read_end.error()));

  HostClient host(std::make_unique<Connection>(std::move(*stream), std::move(*read_end)));
  nlohmann::json scope_texts = nlohmann::json::array();
  for (Scope s : scopes)
    scope_texts.push_back(std::string(ledger_commands::descriptor::to_string(s)));
  nlohmann::json params = {{"apiVersion", protocol::kApiVersion},
                           {"client", std::string(client)},
                           {"scopes", std::move(scope_texts)},
                           {"token", token}};
  auto answer = host.send_request("hello", std::move(params), kHelloTimeLimit);
  if (!answer) return make_unexpected(std::move(answer.error()));
  const auto& envelope = answer->response;
  if (envelope.ok) {
    // A success without data is passed on as JSON null, which leaves the verdict to
    // read_host_info.
    const nlohmann::json data = envelope.data ? *envelope.data : nlohmann::json();
    auto info = protocol::read_host_info(data);
    if (!info) return protocol_error("hello 响应不合法：" + info.error());
    host.info_ = std::move(*info);
    return host;
  }
  if (!envelope.error) return unavailable("宿主拒绝握手");
  // Only this code gets a kind of its own, so a caller can tell a wrong token from the other
  // refusals, which become Unavailable with their message.
  if (envelope.error->code == "invalid_token") {
    return make_unexpected(HostError(HostError::InvalidToken{}));
  }
  return unavailable(envelope.error->message);
}

// Later requests fail on closed_ without touching the socket. Events already in pending_ can still
// be read.
void HostClient::close_connection() {
  closed_ = true;
  // The host learns at once that nothing more is read: it stops writing the rest of a line.
  conn_->write.shutdown();
}

// Returns one trimmed line, so a blank one gives an empty string. The Protocol kind is used here
// for an over-long line and nothing else; both callers rely on that to recognise it.
Result<std::string, HostError> HostClient::next_line(
    std::size_t max, std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::string line;
  conn_->source.deadline = deadline;
  // Cleared for each read, or the timeout of an earlier one would still show.
  conn_->source.expired = false;
  auto n = conn_->reader.read_line(line, max);
  // Taken off again because read_event also calls the reader directly and must not meet an old
  // limit.
  conn_->source.deadline.reset();
  if (!n) return make_unexpected(HostError(n.error()));
  if (*n == 0) return unavailable("宿主连接已关闭");
  // A line may fill the limit if its last byte is the line feed: with max 8, "1234567\n" passes
  // and "12345678" fails.
  if (*n == max && line.back() != '\n') {
    return protocol_error("宿主应答超过 " + std::to_string(max) + " 字节");
  }
  if (ledger_core::json::utf8_error(line)) {
    return make_unexpected(
        HostError(OsError::custom(IoErrorKind::InvalidData, "stream did not contain valid UTF-8")));
  }
  return std::string(ledger_core::unicode::trim_white_space(line));
}

Result<Response, HostError> HostClient::send_request(std::string_view method, nlohmann::json params,
                                                     std::chrono::seconds limit) {
  if (closed_) return unavailable("宿主连接已关闭");
  // The id is used up even when the request is refused below and never sent.
  const std::uint64_t id = next_id_++;
  auto text =
      protocol::write_request(protocol::Request{id, std::string(method), std::move(params)});
  if (!text) return protocol_error("请求无法序列化：" + text.error());
  std::string line = protocol::to_line(std::move(*text));
  // The host would drop such a line, answer its refusal and end the connection: it is refused
  // here instead, and the connection goes on.
  if (line.size() > protocol::kMaxRequestLine) return too_large_answer(id);
  const std::string_view what = method == "hello" ? " hello" : "";
  // One deadline covers the write and all reads, so a steady flow of events cannot prolong the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto sent = conn_->write_before(line, deadline);
  if (!sent) return make_unexpected(HostError(sent.error()));
  if (!*sent) {
    close_connection();
    return unavailable(no_answer_text(limit, what));
  }
  // Gives the request's memory back before the wait; clear() could keep the capacity.
  std::string().swap(line);
  for (;;) {
    auto got = next_line(kMaxAnswerLine, deadline);
    if (!got) {
      // Tested before the error kind, since an expired limit arrives as an IO error.
      if (conn_->source.expired) {
        close_connection();
        return unavailable(no_answer_text(limit, what));
      }
      // The rest of an over-long line is never read: the connection is of no further use.
      if (got.error().kind() == HostError::Kind::Protocol) close_connection();
      return make_unexpected(std::move(got.error()));
    }
    if (got->empty()) continue;
    auto value = ledger_core::json::parse(*got);
    if (!value) return protocol_error("宿主消息不是合法 JSON：" + value.error().text());
    if (is_event_line(*value)) {
      auto event = protocol::read_event_message(*value);
      if (!event) return protocol_error("宿主事件不合法：" + event.error());
      // Kept in order of arrival for read_event.
      pending_.push_back(std::move(*event));
      continue;
    }
    auto response = protocol::read_response(*value);
    if (!response) return protocol_error("宿主响应不合法：" + response.error());
    // Id 0 is accepted too, as only one request is outstanding. While 7 is awaited, 0 and 7 pass
    // and 8 is a protocol error.
    if (response->id != 0 && response->id != id) {
      return protocol_error("响应 id 不匹配：期望 " + std::to_string(id) + "，实际 " +
                            std::to_string(response->id));
    }
    // The host ends the connection after refusing a line it could not take.
    if (response->id == 0 && is_too_large(*response)) close_connection();
    // A refusal that closed the connection is still returned as the answer; the next request is
    // the one that fails.
    return std::move(*response);
  }
}

// A refusal by the host is still a Response, with ok false; HostError means that the exchange
// itself failed.
Result<Response, HostError> HostClient::request(std::string_view method, nlohmann::json params) {
  return send_request(method, std::move(params), kAnswerTimeLimit);
}

Result<Response, HostError> HostClient::execute(std::string_view command, nlohmann::json input) {
  return execute_confirmed(command, std::move(input), false);
}

Result<Response, HostError> HostClient::execute_confirmed(std::string_view command,
                                                          nlohmann::json input, bool confirmed) {
  nlohmann::json params = {
      {"command", std::string(command)}, {"confirmed", confirmed}, {"input", std::move(input)}};
  return send_request("execute", std::move(params), kAnswerTimeLimit);
}

// Unlike request(), turns a refusal into an error. Events that arrive ahead of the answer are
// queued, not lost.
Result<void, HostError> HostClient::subscribe() {
  auto answer = send_request("subscribe", nlohmann::json::object(), kAnswerTimeLimit);
  if (!answer) return make_unexpected(std::move(answer.error()));
  if (answer->response.ok) return {};
  if (answer->response.error) return unavailable(answer->response.error->message);
  return unavailable("订阅失败");
}

Result<EventMessage, HostError> HostClient::read_event() {
  if (!pending_.empty()) {
    EventMessage event = std::move(pending_.front());
    pending_.pop_front();
    return event;
  }
  // Checked after the queue, so events received before the close are still delivered.
  if (closed_) return unavailable("宿主连接已关闭");
  for (;;) {
    // No deadline: this waits until a line arrives or the connection ends, which a HostShutdown
    // can bring about.
    auto line = next_line(kMaxEventLine, std::nullopt);
    if (!line && line.error().kind() == HostError::Kind::Protocol) {
      // An over-long line is skipped to its end, in pieces, and the next line is read.
      std::string rest;
      for (;;) {
        rest.clear();
        auto n = conn_->reader.read_line(rest, transport::LineReader::kBufferSize);
        if (!n) return make_unexpected(HostError(n.error()));
        if (*n == 0) return unavailable("宿主连接已关闭");
        // back() needs a non-empty string, which the zero check above ensures. A remainder of two
        // and a half buffers takes three reads.
        if (rest.back() == '\n') break;
      }
      continue;
    }
    if (!line) return make_unexpected(std::move(line.error()));
    // Unlike a waiting request, a blank line is not skipped here: it fails as JSON.
    auto value = ledger_core::json::parse(*line);
    if (!value) return protocol_error("宿主消息不是合法 JSON：" + value.error().text());
    if (!is_event_line(*value)) continue;
    auto event = protocol::read_event_message(*value);
    if (!event) return protocol_error("宿主事件不合法：" + event.error());
    return std::move(*event);
  }
}

// The handle owns its own duplicate, so it does not depend on the client's lifetime.
Result<HostShutdown, HostError> HostClient::shutdown_handle() {
  auto dup = conn_->write.try_clone();
  if (!dup) return make_unexpected(HostError(dup.error()));
  return HostShutdown(std::move(*dup));
}

}  // namespace ostrel::client
