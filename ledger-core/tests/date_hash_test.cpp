/*
 * Checks dates and content hashes against fixed inputs and results. The date cases parse text,
 * print it back and step to the next day; the hash cases compare known values, then feed a
 * SipHash13 object piece by piece and expect the result of the one-call siphash13. SCOPED_TRACE
 * names the table row, so a failure shows its input.
 */
#include <gtest/gtest.h>

#include "ledger_core/date.h"
#include "ledger_core/hash.h"

namespace ledger_core {
namespace {

TEST(Date, ParseAcceptsOnlyTheJournalForm) {
  struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"2024-01-05", true},   {"0000-01-01", true},   {"2024-02-29", true},
      {"2000-02-29", true},   {"9999-12-31", true},   {"2024-04-30", true},
      {"2024-02-30", false},  {"2023-02-29", false},  {"1900-02-29", false},
      {"2024-04-31", false},  {"2024-06-31", false},  {"2024-09-31", false},
      {"2024-11-31", false},  {"2024-1-05", false},   {"2024/01/05", false},
      {" 2024-01-05", false}, {"2024-01-05 ", false}, {"2024-01-05T00:00", false},
      {"2024-13-01", false},  {"2024-00-10", false},  {"2024-01-00", false},
      {"2024-01-32", false},  {"20240105", false},    {"", false},
      {"+024-01-05", false},  {"2024-0a-05", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = Date::parse(c.text);
    EXPECT_EQ(d.has_value(), c.ok);
    // An accepted text must print back unchanged, which works because parse insists on every
    // padding zero: "2024-1-05" would come back as "2024-01-05".
    if (d) {
      EXPECT_EQ(d->to_string(), c.text);
    }
  }
  EXPECT_EQ(Date::parse("2024-03-01"), (Date{2024, 3, 1}));
  EXPECT_LT((Date{2023, 12, 31}), (Date{2024, 1, 1}));
  EXPECT_LT((Date{2024, 1, 31}), (Date{2024, 2, 1}));
}

// A day past the end of its month steps to the first of the next, so 2024-02-30 gives 2024-03-01.
// Years are padded to four digits but may grow longer, and 65535-12-31 stays where it is instead
// of wrapping.
TEST(Date, NextDayAndText) {
  struct {
    Date date;
    const char* next;
  } cases[] = {
      {{2024, 2, 28}, "2024-02-29"},   {{2023, 2, 28}, "2023-03-01"},
      {{1900, 2, 28}, "1900-03-01"},   {{2000, 2, 28}, "2000-02-29"},
      {{2024, 12, 31}, "2025-01-01"},  {{2024, 4, 30}, "2024-05-01"},
      {{2024, 2, 30}, "2024-03-01"},   {{986, 12, 31}, "0987-01-01"},
      {{9999, 12, 31}, "10000-01-01"}, {{65535, 12, 31}, "65535-12-31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date.to_string());
    EXPECT_EQ(c.date.next_day().to_string(), c.next);
  }
}

TEST(Hash, KnownValues) {
  // The part before the colon is the length of the content in bytes, the rest its hash in sixteen
  // hex digits.
  EXPECT_EQ(version_token("abc"), "3:4aa3e4b34416e6c9");
  EXPECT_EQ(version_token(""), "0:bd60acb658c79e45");
  EXPECT_EQ(fnv1a64_hex(""), "cbf29ce484222325");
  EXPECT_EQ(fnv1a64_hex("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(hex16(0x1f), "000000000000001f");
}

TEST(Hash, EveryTailLengthIsHashed) {
  // Contents of 0 to 17 bytes cover the word boundary; each must change the hash.
  std::string text;
  uint64_t previous = siphash13(text);
  for (int i = 0; i < 17; ++i) {
    // Zero bytes look like padding in an unfinished word, so these texts differ in little but
    // their length.
    text.push_back('\0');
    uint64_t h = siphash13(text);
    EXPECT_NE(h, previous) << i;
    previous = h;
  }
}

// Content hashed in pieces has the hash of the whole, wherever the pieces end: inside a word,
// on its boundary, one byte at a time, or not at all.
TEST(Hash, PiecesHashAsTheWhole) {
  std::string long_text;
  for (int i = 0; i < 100000; ++i) long_text.push_back(static_cast<char>((i * 131 + i / 7) & 0xff));
  const std::string texts[] = {"", "abc", "0123456789abcdef0", long_text};
  for (const std::string& text : texts) {
    // The 100000-byte text splits into 65536 and 34464 bytes, and a piece of size plus one passes
    // a text whole.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{8}, std::size_t{13},
                              std::size_t{65536}, text.size() + 1}) {
      SCOPED_TRACE(std::to_string(text.size()) + " in pieces of " + std::to_string(piece));
      SipHash13 hash(text.size());
      for (std::size_t at = 0; at < text.size(); at += piece)
        hash.update(std::string_view(text).substr(at, piece));
      EXPECT_EQ(hash.finish(), siphash13(text));
    }
  }
  SipHash13 none(0);
  none.update("");
  EXPECT_EQ(hex16(none.finish()), "bd60acb658c79e45");
}

}  // namespace
}  // namespace ledger_core
