#pragma once

// UTF-8 helpers shared by the endpoint, the framing and the client.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::detail {

// Where and how a byte string stops being UTF-8. `error_len` is the length of the invalid
// sequence, or none when the input ends inside a sequence that could still be completed.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of {} bytes from index {}" or
  // "incomplete utf-8 byte sequence from index {}".
  std::string text() const;
};

// The first decoding error of `bytes`, or none when they are valid UTF-8.
std::optional<Utf8Error> check_utf8(std::string_view bytes);

// `bytes` as UTF-8 text, each invalid sequence replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// `text` (valid UTF-8) without leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace ostrel::detail
