/*
 * Checks the Unicode helpers against tables of inputs: white space trimming, three character
 * classes, and UTF-8 validation, repair and encoding. Each test walks its table under a scoped
 * trace, so a failure names the input behind it. Byte strings are split after some escapes because
 * a hex escape would swallow a following hex digit.
 */
#include "ledger_core/unicode.h"

#include <gtest/gtest.h>

namespace ledger_core::unicode {
namespace {

TEST(Unicode, TrimsWhiteSpaceOfAnyScript) {
  struct {
    const char* text;
    const char* trimmed;
  } cases[] = {
      {"  12.50 ", "12.50"},
      {"\t\n12.50\r\n", "12.50"},
      {"\xE3\x80\x80"
       "12.50\xE3\x80\x80",
       "12.50"},  // U+3000 ideographic space
      {"\xC2\xA0"
       "1\xC2\x85",
       "1"},                               // U+00A0, U+0085
      {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},  // U+2028, U+2029
      {"1 2", "1 2"},
      {"   ", ""},
      {"", ""},
      {"\xE2\x80\x8B"
       "1",
       "\xE2\x80\x8B"
       "1"},               // U+200B zero width space is not White_Space
      {" \xFF ", "\xFF"},  // ill-formed bytes are kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trim_white_space(c.text), c.trimmed);
  }
}

TEST(Unicode, CharacterClasses) {
  struct {
    char32_t cp;
    bool alphabetic;
    bool numeric;
    bool white;
  } cases[] = {
      {U'a', true, false, false},      {U'Z', true, false, false},
      {U'\u00E9', true, false, false}, {U'\u5DE5', true, false, false},  // 工
      {U'\u4E94', true, false, false},  // 五: a letter, not a number category
      {U'7', false, true, false},      {U'\u0663', false, true, false},  // Arabic-Indic three
      {U'\u216B', true, true, false},   // Roman numeral twelve: alphabetic and numeric
      {U'\u00BD', false, true, false},  // ½
      {U'-', false, false, false},     {U'_', false, false, false},
      {U'/', false, false, false},     {U' ', false, false, true},
      {U'\u3000', false, false, true}, {U'\u0085', false, false, true},
  };
  for (const auto& c : cases) {
    // The cast is needed because C++20 deletes stream output of char32_t; the trace shows a
    // decimal number, such as 8555 for U+216B.
    SCOPED_TRACE(static_cast<uint32_t>(c.cp));
    EXPECT_EQ(is_alphabetic(c.cp), c.alphabetic);
    EXPECT_EQ(is_numeric(c.cp), c.numeric);
    EXPECT_EQ(is_white_space(c.cp), c.white);
  }
}

TEST(Unicode, Utf8ValidityAndLossyText) {
  struct {
    // A std::string rather than a C string, so that the case holding a single NUL byte keeps its
    // length of one.
    std::string bytes;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"plain", true, "plain"},
      {"\xE5\xB7\xA5\xE8\xB5\x84", true, "\xE5\xB7\xA5\xE8\xB5\x84"},
      {"\xEF\xBF\xBD", true, "\xEF\xBF\xBD"},  // a real U+FFFD
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC3", false, "\xEF\xBF\xBD"},                                  // truncated
      {"\xE5\xB7", false, "\xEF\xBF\xBD"},                              // one maximal part
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {std::string("\0", 1), true, std::string("\0", 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    // One U+FFFD stands for each maximal ill-formed part: E5 B7 is a valid start cut short and
    // gives one, while in ED A0 80 no byte can join the one before it, which gives three.
    EXPECT_EQ(to_utf8_lossy(c.bytes), c.lossy);
  }
  std::string out;
  append_utf8(out, U'\u5DE5');
  append_utf8(out, U'\U0001F600');
  // A surrogate has no UTF-8 form, so U+FFFD (EF BF BD) is appended in its place.
  append_utf8(out, 0xD800);
  EXPECT_EQ(out, "\xE5\xB7\xA5\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

}  // namespace
}  // namespace ledger_core::unicode
