#include "utf8.h"

namespace ostrel::detail {

namespace {

std::size_t sequence_width(unsigned char first) {
  if (first < 0x80) return 1;
  if (first >= 0xC2 && first <= 0xDF) return 2;
  if (first >= 0xE0 && first <= 0xEF) return 3;
  if (first >= 0xF0 && first <= 0xF4) return 4;
  return 0;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Validates the sequence starting at `i`. Returns its length, or sets `err`. The second byte's
// range depends on the first so that overlong forms, surrogates and values above U+10FFFF are
// refused, and the reported length is that of the longest prefix that could have been valid.
std::size_t next_sequence(std::string_view s, std::size_t i, std::optional<Utf8Error>& err) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char first = byte(i);
  const std::size_t width = sequence_width(first);
  auto fail = [&](std::optional<std::size_t> len) {
    err = Utf8Error{i, len};
    return std::size_t{0};
  };
  if (width == 1) return 1;
  if (width == 0) return fail(1);
  if (i + 1 >= s.size()) return fail(std::nullopt);
  const unsigned char second = byte(i + 1);
  bool second_ok = false;
  switch (width) {
    case 2:
      second_ok = is_continuation(second);
      break;
    case 3:
      if (first == 0xE0) {
        second_ok = second >= 0xA0 && second <= 0xBF;
      } else if (first == 0xED) {
        second_ok = second >= 0x80 && second <= 0x9F;
      } else {
        second_ok = is_continuation(second);
      }
      break;
    default:
      if (first == 0xF0) {
        second_ok = second >= 0x90 && second <= 0xBF;
      } else if (first == 0xF4) {
        second_ok = second >= 0x80 && second <= 0x8F;
      } else {
        second_ok = is_continuation(second);
      }
      break;
  }
  if (!second_ok) return fail(1);
  for (std::size_t k = 2; k < width; ++k) {
    if (i + k >= s.size()) return fail(std::nullopt);
    if (!is_continuation(byte(i + k))) return fail(k);
  }
  return width;
}

// Length of the white-space character starting at `i`, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = at(i);
  if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
  const std::size_t left = s.size() - i;
  if (b == 0xC2 && left >= 2 && (at(i + 1) == 0x85 || at(i + 1) == 0xA0)) return 2;
  if (left < 3) return 0;
  const unsigned char b1 = at(i + 1), b2 = at(i + 2);
  if (b == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
  if (b == 0xE2 && b1 == 0x80 &&
      ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (b == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  if (b == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

std::string Utf8Error::text() const {
  if (error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::optional<Utf8Error> check_utf8(std::string_view bytes) {
  std::optional<Utf8Error> err;
  for (std::size_t i = 0; i < bytes.size();) {
    // Runs of ASCII dominate request lines; skip them without the full decoder.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = next_sequence(bytes, i, err);
    if (err) return err;
    i += n;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::optional<Utf8Error> err;
    const std::size_t n = next_sequence(bytes, i, err);
    if (err) {
      out += "\xEF\xBF\xBD";
      i += err->error_len ? *err->error_len : bytes.size() - i;
      continue;
    }
    out.append(bytes.substr(i, n));
    i += n;
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character, then test it.
    std::size_t start = end - 1;
    while (start > begin && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    const std::size_t n = space_at(text.substr(0, end), start);
    if (n == 0 || start + n != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace ostrel::detail
