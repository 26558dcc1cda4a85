#include <algorithm>
#include <cstring>
#include <string>

#include "ledger_core/json/reader.h"
#include "ledger_core/unicode.h"
#include "ostrel/protocol.h"

namespace ostrel::protocol {

namespace {

// Below this a buffer is not worth giving back.
constexpr std::size_t kKeepCapacity = 64 * 1024;

}  // namespace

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

std::size_t FrameReader::room() const {
  if (too_long_) return 0;
  switch (mode_) {
    case Mode::Done:
      return 0;
    case Mode::Dropping:
      return kMaxDroppedBytes + 1 - dropped_;
    case Mode::Reading:
      break;
  }
  // One byte past the limit tells an over-long line from one that just fits.
  if (handed_out_ || line_len_ || pending() > kMaxRequestLine) return 0;
  return kMaxRequestLine + 1 - pending();
}

void FrameReader::feed(std::string_view bytes) {
  bytes = bytes.substr(0, room());
  if (bytes.empty()) return;
  if (mode_ == Mode::Dropping) {
    const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
    dropped_ += nl ? static_cast<const char*>(nl) - bytes.data() + 1 : bytes.size();
    if (nl || dropped_ > kMaxDroppedBytes) {
      mode_ = Mode::Done;
      too_long_ = true;
    }
    return;
  }
  const std::size_t need = pending() + bytes.size();
  if (buf_.size() + bytes.size() > buf_.capacity()) {
    // Grown by doubling but never past what one line may hold, so a line that reaches the limit
    // holds exactly that much.
    rebuffer(std::max(need, std::min(2 * buf_.capacity(), kMaxRequestLine + 1)));
  }
  buf_.append(bytes);
  scan();
}

void FrameReader::end() {
  ended_ = true;
  if (mode_ == Mode::Dropping) {
    mode_ = Mode::Done;
    too_long_ = true;
  }
}

std::optional<FrameReader::Frame> FrameReader::next() {
  if (too_long_) {
    too_long_ = false;
    return Frame(TooLong{});
  }
  if (mode_ != Mode::Reading || handed_out_) return std::nullopt;
  if (line_len_ && *line_len_ > kMaxRequestLine) {
    // The whole over-long line, its line feed included, is in: nothing of it is dropped later.
    mode_ = Mode::Done;
    release();
    return Frame(TooLong{});
  }
  if (!line_len_) {
    if (pending() > kMaxRequestLine) {
      release();
      if (ended_) {
        mode_ = Mode::Done;
        return Frame(TooLong{});
      }
      mode_ = Mode::Dropping;
      return std::nullopt;
    }
    // The last line of the stream counts even without its line feed.
    if (!ended_ || pending() == 0) return std::nullopt;
    line_len_ = pending();
  }
  handed_out_ = true;
  return Frame(std::string_view(buf_).substr(head_, *line_len_));
}

void FrameReader::consume() {
  if (!handed_out_) return;
  handed_out_ = false;
  head_ += *line_len_;
  line_len_.reset();
  scanned_ = 0;
  if (pending() == 0) {
    release();
  } else if (buf_.capacity() > kKeepCapacity && pending() < buf_.capacity() / 4) {
    rebuffer(pending());
  }
  scan();
}

bool FrameReader::finished() const {
  if (too_long_ || handed_out_) return false;
  return mode_ == Mode::Done || (ended_ && mode_ == Mode::Reading && pending() == 0);
}

void FrameReader::scan() {
  if (line_len_) return;
  const char* from = buf_.data() + head_ + scanned_;
  const std::size_t left = pending() - scanned_;
  if (const void* nl = std::memchr(from, '\n', left)) {
    line_len_ = static_cast<std::size_t>(static_cast<const char*>(nl) - (buf_.data() + head_)) + 1;
  } else {
    scanned_ = pending();
  }
}

void FrameReader::rebuffer(std::size_t capacity) {
  std::string next;
  next.reserve(capacity);
  next.append(buf_, head_, std::string::npos);
  buf_.swap(next);
  head_ = 0;
}

void FrameReader::release() {
  // Assigning an empty string would keep the buffer; swapping hands it to a temporary.
  std::string().swap(buf_);
  head_ = 0;
  scanned_ = 0;
  line_len_.reset();
}

}  // namespace ostrel::protocol
