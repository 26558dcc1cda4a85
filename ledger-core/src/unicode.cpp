/*
 * Decodes, checks and repairs UTF-8 and classifies code points with ICU. The functions that walk a
 * text do so through next_code_point, which moves the position past what it read and yields
 * kReplacement for ill-formed input. Callers that must tell a real U+FFFD from an error therefore
 * look at the bytes consumed.
 */
#include "ledger_core/unicode.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace ledger_core::unicode {

// Needs pos < text.size(), because U8_NEXT reads the first byte without a bounds check. It
// consumes at least one byte even when ill-formed, so loops over pos end.
char32_t next_code_point(std::string_view text, size_t& pos) {
  // A code point has at most four bytes; a window keeps ICU's int32_t indexes small whatever
  // the text's size.
  const auto* s = reinterpret_cast<const uint8_t*>(text.data() + pos);
  int32_t length = static_cast<int32_t>(std::min<size_t>(text.size() - pos, 4));
  int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(s, i, length, c);
  pos += static_cast<size_t>(i);
  return c < 0 ? kReplacement : static_cast<char32_t>(c);
}

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values past U+10FFFF have no UTF-8 form, so they are replaced before a length
  // is chosen. As an example of the split below, U+20AC gives E2 82 AC.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view bytes) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {  // ASCII fast path
      ++pos;
      continue;
    }
    size_t start = pos;
    char32_t cp = next_code_point(bytes, pos);
    // A real U+FFFD in the text is three bytes EF BF BD; anything else giving it was ill-formed.
    if (cp == kReplacement && bytes.substr(start, pos - start) != "\xEF\xBF\xBD") return false;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t start = pos;
    char32_t cp = next_code_point(bytes, pos);
    // A genuine U+FFFD also lands here and is written back as the same three bytes.
    if (cp == kReplacement) {
      append_utf8(out, kReplacement);
    } else {
      out.append(bytes.substr(start, pos - start));
    }
  }
  return out;
}

bool is_white_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0; }

bool is_alphabetic(char32_t cp) { return u_isUAlphabetic(static_cast<UChar32>(cp)) != 0; }

bool is_numeric(char32_t cp) {
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

// Scans forward once, remembering where the first and after the last non-space code point lie: "
// a b " gives begin 2 and end 5. Text of white space alone leaves begin at the size and end at 0,
// hence the empty view. The result points into text and must not outlive it.
std::string_view trim_white_space(std::string_view text) {
  size_t begin = text.size();
  size_t end = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    char32_t cp = next_code_point(text, pos);
    if (!is_white_space(cp)) {
      if (begin == text.size()) begin = start;
      end = pos;
    }
  }
  if (begin >= end) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

}  // namespace ledger_core::unicode
