#include <string>

#include "ledger_core/json/reader.h"
#include "ledger_core/unicode.h"
#include "ostrel/protocol.h"

namespace ostrel::protocol {

using ledger_core::make_unexpected;

std::string to_line(std::string text) {
  text.push_back('\n');
  return text;
}

std::variant<Request, Response> decode_request_line(std::string_view bytes) {
  if (auto bad = ledger_core::json::utf8_error(bytes)) {
    return line_error("invalid_argument", "请求不是 UTF-8：" + *bad);
  }
  auto request = read_request(ledger_core::unicode::trim_white_space(bytes));
  if (!request) return line_error("invalid_argument", "请求不是合法 JSON：" + request.error());
  return std::move(*request);
}

Result<std::optional<std::variant<Request, Response>>, error::OsError> read_frame(
    transport::LineReader& reader) {
  std::string line;
  // One byte past the limit tells an over-long line from one that just fits.
  auto n = reader.read_line(line, kMaxRequestLine + 1);
  if (!n) return make_unexpected(n.error());
  if (*n == 0) return std::nullopt;
  if (*n > kMaxRequestLine) {
    if (line.back() != '\n') {
      auto skipped = reader.skip_line(kMaxDroppedBytes + 1);
      if (!skipped) return make_unexpected(skipped.error());
    }
    return std::variant<Request, Response>(line_error(
        "payload_too_large", "IPC 单帧超过 " + std::to_string(kMaxRequestLine) + " 字节"));
  }
  return decode_request_line(line);
}

}  // namespace ostrel::protocol
