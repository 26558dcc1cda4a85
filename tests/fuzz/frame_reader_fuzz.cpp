// Fuzz target: the host's frame reader fed arbitrary bytes in pieces of varying size, each frame
// decoded as the host decodes request lines.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ostrel/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets the piece size.
  const std::size_t step = data[0] % 64 + 1;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  ostrel::protocol::FrameReader reader;
  for (;;) {
    while (auto frame = reader.next()) {
      if (auto* line = std::get_if<std::string_view>(&*frame)) {
        (void)ostrel::protocol::decode_request_line(*line);
        reader.consume();
      }
    }
    if (reader.finished()) break;
    if (rest.empty()) {
      reader.end();
      continue;
    }
    const std::size_t n = std::min({reader.room(), step, rest.size()});
    if (n == 0) __builtin_trap();  // neither a frame nor room: the reader is stuck
    reader.feed(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  return 0;
}
