#pragma once

// The messages of the host wire: one compact JSON text per line, each ending with one line feed.
// Clients send Request lines; the host answers each with one Response line carrying the same id
// and pushes EventMessage lines to subscribed connections.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ledger_commands/response.h"
#include "ledger_core/result.h"
#include "ostrel/transport.h"

namespace ostrel::protocol {

using ledger_core::Result;

// The version of the protocol that this code speaks.
inline constexpr std::uint32_t kApiVersion = 1;
// A request line holds at most this many bytes, its line feed included.
inline constexpr std::size_t kMaxRequestLine = 8388608;
// An over-long line is dropped up to its line feed, but no further than this many bytes.
inline constexpr std::size_t kMaxDroppedBytes = 67108863;

struct Request {
  std::uint64_t id = 0;
  std::string method;
  nlohmann::json params;  // null when the sender gave none

  bool operator==(const Request&) const = default;
};

// A CommandResponse whose members stand beside "id" in one object.
struct Response {
  std::uint64_t id = 0;
  ledger_commands::bus::CommandResponse response;
};

struct EventMessage {
  std::string event;
  nlohmann::json data;

  bool operator==(const EventMessage&) const = default;
};

// The data of a successful "hello".
struct HostInfo {
  std::uint32_t api_version = 0;
  std::uint32_t pid = 0;
  std::string root;

  bool operator==(const HostInfo&) const = default;
};

// Readers. The Request reader takes the trimmed line text; its errors end with the position. The
// others take a JSON value parsed from a whole line and return the reader's error text.
Result<Request, std::string> read_request(std::string_view text);
Result<Response, std::string> read_response(const nlohmann::json& value);
Result<EventMessage, std::string> read_event_message(const nlohmann::json& value);
Result<HostInfo, std::string> read_host_info(const nlohmann::json& value);

// Writers: compact JSON text without the line feed, keys in declaration order.
// A request fails only when a text in it is not UTF-8; the error is the writer's text.
Result<std::string, std::string> write_request(const Request& request);
// A response written already as text (`CommandResponse::text`) becomes the line's text itself.
std::string write_response(Response response);
std::string write_event_message(const EventMessage& event);
// {"apiVersion":…,"pid":…,"root":…} as a JSON value, the data of the "hello" answer.
nlohmann::json host_info_value(const HostInfo& info);

// Appends the line feed: the whole line goes out in one write.
std::string to_line(std::string text);

// The host's answer with id 0 to a line that is not a request: a failure envelope with the given
// code and message.
Response line_error(std::string code, std::string message);

// One request line as received (line feed included, at most kMaxRequestLine bytes): the Request,
// or the id-0 answer for a line that is not UTF-8 ("invalid_argument", "请求不是 UTF-8：{}") or
// not a request ("invalid_argument", "请求不是合法 JSON：{}").
std::variant<Request, Response> decode_request_line(std::string_view bytes);

// The request lines of one connection, cut from the bytes as they arrive, so a caller never
// waits for the end of a line. One line, its line feed included, is kept in at most
// kMaxRequestLine + 1 bytes; a line longer than kMaxRequestLine is dropped up to its line feed
// (at most kMaxDroppedBytes + 1 bytes of it) and becomes TooLong, after which nothing more is read.
// A line handed out stays in the reader until consume(), so its bytes are given back by the
// reader's owner and not by whoever reads the line.
class FrameReader {
 public:
  struct TooLong {};
  // A whole line (line feed included; the last line of the stream may lack it), valid until
  // consume(), or the over-long line's outcome.
  using Frame = std::variant<std::string_view, TooLong>;

  // How many bytes may be fed now: 0 while a line waits to be taken or consumed, or after TooLong.
  std::size_t room() const;
  // Takes up to room() bytes read from the connection.
  void feed(std::string_view bytes);
  // The connection sent its last byte.
  void end();
  // The next frame, when one is complete and the line before it was consumed.
  std::optional<Frame> next();
  // Done with the line that next() handed out.
  void consume();
  // True once the stream ended and every frame has been taken, or after TooLong was taken.
  bool finished() const;
  // Bytes held now (for tests of the memory bound).
  std::size_t capacity() const { return buf_.capacity(); }

 private:
  std::size_t pending() const { return buf_.size() - head_; }
  // Looks for the line feed that ends the line at `head_`, from where the last look stopped.
  void scan();
  // Moves the pending bytes into a buffer of `capacity` bytes.
  void rebuffer(std::size_t capacity);
  void release();

  enum class Mode { Reading, Dropping, Done };
  Mode mode_ = Mode::Reading;
  std::string buf_;                      // bytes not yet taken, from `head_` on
  std::size_t head_ = 0;                 // where the next line starts in `buf_`
  std::size_t scanned_ = 0;              // bytes after `head_` known to hold no line feed
  std::optional<std::size_t> line_len_;  // the length of the line at `head_`, once its end is in
  bool handed_out_ = false;              // next() gave out the line at `head_`
  std::size_t dropped_ = 0;
  bool ended_ = false;
  bool too_long_ = false;  // TooLong waits to be taken
};

}  // namespace ostrel::protocol
