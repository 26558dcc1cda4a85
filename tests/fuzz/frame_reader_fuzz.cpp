// Fuzz target: the host's frame reader over a connection that delivers arbitrary bytes in
// pieces of varying size.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ostrel/protocol.h"
#include "ostrel/transport.h"

namespace {

// Hands out the input in pieces; the first byte sets the piece sizes.
class PieceSource final : public ostrel::transport::ByteSource {
 public:
  PieceSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {
    if (size_ > 0) {
      step_ = data_[0] % 64 + 1;
      ++pos_;
    }
  }
  ostrel::transport::Result<std::size_t, ostrel::transport::OsError> read_some(
      char* buf, std::size_t len) override {
    const std::size_t n = std::min({len, step_, size_ - pos_});
    std::memcpy(buf, data_ + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::size_t step_ = 1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PieceSource source(data, size);
  ostrel::transport::LineReader reader(source);
  for (;;) {
    auto frame = ostrel::protocol::read_frame(reader);
    if (!frame || !*frame) break;
  }
  return 0;
}
