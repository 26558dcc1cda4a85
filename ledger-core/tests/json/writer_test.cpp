/*
 * Checks the exact text the JSON writer produces for floats, strings and whole values, in compact
 * and indented form. Expected texts are compared character by character, and a last test reads
 * written text back through parse and compares the values.
 */
#include "ledger_core/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ledger_core/json/reader.h"

namespace ledger_core::json {
namespace {

// Plain notation is used from 0.00001 up to 1e15, and an exponent at 1e-6 and at 1e16. Whole
// numbers keep ".0" so they read back as floats. NaN and infinity become null because JSON cannot
// express them.
TEST(JsonWriter, FloatsInShortestForm) {
  struct {
    double value;
    std::string text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.25e17, "1.25e17"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    append_float(out, c.value);
    EXPECT_EQ(out, c.text);
  }
}

TEST(JsonWriter, StringsEscapeOnlyQuoteBackslashAndControls) {
  EXPECT_EQ(to_text(nlohmann::json("中文 \"q\" \\ \n\t\r\b\f\x01\x1f\x7f/")),
            "\"中文 \\\"q\\\" \\\\ \\n\\t\\r\\b\\f\\u0001\\u001f\x7f/\"");
}

// The size counted for a string is what writing it takes: every byte value, at each place of an
// eight-byte word and in the tail after the last whole word, beside plain text and beside bytes
// just above and below those that are escaped.
TEST(JsonWriter, AStringsCountedSizeIsWhatWritingItTakes) {
  for (int byte = 0; byte < 256; ++byte) {
    for (std::size_t at = 0; at < 19; ++at) {
      for (const char* around :
           {"abcdefghijklmnopqrs", "\x1f\x20!#[]\x7f\x80\xff\x21\x5b\x5d!!!!!!!"}) {
        // Nineteen bytes make two whole eight-byte words and a tail of three.
        std::string value(around, 19);
        value[at] = static_cast<char>(byte);
        std::string out;
        append_string(out, value);
        ASSERT_EQ(string_size(value), out.size()) << "byte " << byte << " at " << at;
      }
    }
  }
  // An empty string still takes its two quotes.
  EXPECT_EQ(string_size(""), 2u);
}

TEST(JsonWriter, CompactAndPrettyForms) {
  auto v = parse(R"({"b":[1,{"x":null}],"a":{},"c":[],"d":"文"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_text(*v), R"({"a":{},"b":[1,{"x":null}],"c":[],"d":"文"})");
  EXPECT_EQ(to_pretty_text(*v),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": null\n"
            "    }\n"
            "  ],\n"
            "  \"c\": [],\n"
            "  \"d\": \"文\"\n"
            "}");
  // ordered_json keeps insertion order, so z must stay ahead of a.
  nlohmann::ordered_json ordered;
  ordered["z"] = 1;
  ordered["a"] = -2;
  EXPECT_EQ(to_text(ordered), R"({"z":1,"a":-2})");
}

// The values sit at the integer limits and at extreme exponents, and the string holds a zero byte,
// which must not end it early.
TEST(JsonWriter, TextReadsBackToTheSameValue) {
  auto v = parse(
      R"({"n":[0,18446744073709551615,-9223372036854775808,0.1,1e300,-1.5e-300],"s":"\u0000\u00e9"})");
  ASSERT_TRUE(v);
  auto back = parse(to_text(*v));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *v);
  auto pretty_back = parse(to_pretty_text(*v));
  ASSERT_TRUE(pretty_back);
  EXPECT_EQ(*pretty_back, *v);
}

}  // namespace
}  // namespace ledger_core::json
