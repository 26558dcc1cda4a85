/*
 * Pins down the text helpers that journal edits are built from, working on strings and lists of
 * lines without touching a store. Text is split into lines, directives are recognised by their
 * tokens, lines are rewritten, inserted or erased, and the list is joined again. Other helpers
 * render new directives or check input before it is written. Most tests are tables of input and
 * exact output, so spacing, comments and untouched neighbouring lines are part of what is checked.
 */
#include "ledger_core/write/lines.h"

#include <gtest/gtest.h>

namespace ledger_core::write {
namespace {

using Lines = std::vector<std::string>;

// A round trip does not preserve bytes: "\r\n" becomes "\n", and a missing final newline is added.
// Both an empty list and a list with one empty line join to "\n", so the two cannot be told apart
// afterwards.
TEST(Lines, SplitAndJoin) {
  struct {
    std::string text;
    Lines lines;
    std::string joined;
  } cases[] = {
      {"", {}, "\n"},
      {"\n", {""}, "\n"},
      {"a", {"a"}, "a\n"},
      {"a\nb\n", {"a", "b"}, "a\nb\n"},
      {"a\r\nb\r\n", {"a", "b"}, "a\nb\n"},
      {"a\n\n", {"a", ""}, "a\n"},  // a blank last line is lost
      {"a\r\n\r\nb", {"a", "", "b"}, "a\n\nb\n"},
      {"a\rb\n", {"a\rb"}, "a\rb\n"},  // a lone "\r" is not a line end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto lines = split_lines(c.text);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(join_lines(lines), c.joined);
  }
}

// Code and comment put together give back the line exactly, with the spaces before ";" staying on
// the code side. A ";" inside a string does not start a comment.
TEST(Lines, SplitComment) {
  struct {
    std::string line;
    std::string code;
    std::string comment;
  } cases[] = {
      {"2024-01-01 open Assets:Bank USD ; main", "2024-01-01 open Assets:Bank USD ", "; main"},
      {"  note: \"a;b\" ; c", "  note: \"a;b\" ", "; c"},
      {"  note: \"a\\\";b\" ; c", "  note: \"a\\\";b\" ", "; c"},  // escaped quote stays inside
      {"x \\\"; y", "x \\\"; y", ""},  // backslash outside a string escapes nothing
      {"; all comment", "", "; all comment"},
      {"no comment", "no comment", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto parts = split_comment(c.line);
    EXPECT_EQ(parts.code, c.code);
    EXPECT_EQ(parts.comment, c.comment);
  }
}

TEST(Lines, TokensUseUnicodeWhiteSpace) {
  // U+3000 (ideographic space) and U+00A0 separate tokens; "é" and invalid bytes do not.
  std::string text =
      "  a\xE3\x80\x80"
      "b\xC2\xA0"
      "caf\xC3\xA9\t\xFF\xFE ";
  // The literal above is in pieces because a hex escape takes in all hex digits that follow:
  // "\x80b" would be read as one escape.
  auto toks = tokens(text);
  ASSERT_EQ(toks.size(), 4u);
  EXPECT_EQ(toks[0], "a");
  EXPECT_EQ(toks[1], "b");
  EXPECT_EQ(toks[2], "caf\xC3\xA9");
  EXPECT_EQ(toks[3], "\xFF\xFE");
  // Offsets are in bytes with the end exclusive: two leading spaces put "a" at 2, ending at 3.
  EXPECT_EQ(token_spans(text)[0], (TokenSpan{2, 3}));
  EXPECT_TRUE(starts_with_space("\xE3\x80\x80x"));
  EXPECT_FALSE(starts_with_space(""));
  EXPECT_TRUE(is_blank(" \t\xC2\xA0"));
  EXPECT_FALSE(is_blank(" x"));
}

TEST(Lines, FindOpenIndex) {
  Lines lines = {
      "2024-01-01 open Assets:Bank USD", "; 2024-01-01 open Assets:Cash",
      "2024-01-02 open Assets:Bank:Sub", "  x open Assets:Bank",
      "2024-01-03 close Assets:Bank",
  };
  EXPECT_EQ(find_open_index(lines, "Assets:Bank"), 3u);  // the last match, indentation ignored
  EXPECT_EQ(find_open_index(lines, "Assets:Cash"), std::nullopt);  // commented out
  EXPECT_EQ(find_open_index(lines, "Assets:Bank:Sub"), 2u);
}

TEST(Lines, RewriteOpenLine) {
  const std::string line = "  2020-01-01   open  Assets:Bank  USD  ; old";
  using Cur = std::optional<std::vector<std::string>>;
  struct {
    std::string line;
    std::optional<std::string_view> date;
    // nullopt leaves everything after the account as written, double spaces included. An engaged
    // but empty list removes the currencies. A given list replaces all that stands between account
    // and comment, so a booking word such as FIFO goes too.
    Cur currencies;
    std::string expected;
  } cases[] = {
      {line, "2019-12-31", std::nullopt, "  2019-12-31 open Assets:Bank  USD  ; old"},
      {line, std::nullopt, Cur{{"USD", "EUR"}}, "  2020-01-01 open Assets:Bank USD,EUR ; old"},
      {line, std::nullopt, Cur{std::vector<std::string>{}}, "  2020-01-01 open Assets:Bank ; old"},
      {"2020-01-01 open Assets:Bank USD FIFO", "2019-01-01", std::nullopt,
       "2019-01-01 open Assets:Bank USD FIFO"},
      {"2020-01-01 open Assets:Bank USD FIFO", std::nullopt, Cur{{"EUR"}},
       "2020-01-01 open Assets:Bank EUR"},
      {"2020-01-01 open Assets:Bank;c", "2019-01-01", std::nullopt,
       "2019-01-01 open Assets:Bank ;c"},
      {"2020-01-01 open", "2019-01-01", std::nullopt, "2020-01-01 open"},
  };
  // The part up to the account is rebuilt with single spaces while the indentation stays. A
  // comment that touches the account gets a space before it, and a line without an account comes
  // back unchanged even when a date is given.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(rewrite_open_line(c.line, c.date, "Assets:Bank", c.currencies), c.expected);
  }
}

TEST(Lines, BalanceAndPadRecognisers) {
  auto parts = balance_line_parts("2024-03-01 balance Assets:Bank 1250.00 CNY ; note");
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->date, "2024-03-01");
  EXPECT_EQ(parts->account, "Assets:Bank");
  // Parts are the text as written, so the trailing zeros survive.
  EXPECT_EQ(parts->amount, "1250.00");
  EXPECT_EQ(parts->currency, "CNY");
  EXPECT_FALSE(balance_line_parts("2024-03-01 balance Assets:Bank 1250.00").has_value());
  EXPECT_FALSE(balance_line_parts("2024-03-01 open Assets:Bank 1250.00 CNY").has_value());

  // The second token must be exactly "pad" and the third exactly the account. The source account
  // may be missing.
  struct {
    std::string line;
    bool matches;
  } pads[] = {
      {"2024-02-29 pad Assets:Bank Equity:Adjustments", true},
      {";2024-02-29 pad Assets:Bank Equity:Adjustments", true},  // first token not examined
      {"2024-02-29 pad Assets:Bank", true},
      {"2024-02-29 pad Assets:Bank:Sub Equity:Adjustments", false},
      {"2024-02-29 padding Assets:Bank", false},
      {"2024-02-29 pad", false},
  };
  for (const auto& c : pads) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(line_matches_pad(c.line, "Assets:Bank"), c.matches);
  }
}

TEST(Lines, WrittenForms) {
  struct {
    std::string value;
    std::string quoted;
  } quotes[] = {
      {"say \"hi\"", "\"say 'hi'\""}, {"", "\"\""}, {"a\\b", "\"a\\b\""}, {"dir\\", "\"dir\\\\\""},
      {"dir\\\\", "\"dir\\\\\\\\\""},
  };
  for (const auto& c : quotes) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(quote_text(c.value), c.quoted);
    // The comment search must see the whole quoted text as code.
    std::string line = format_metadata_line("note", c.value) + " ; tail";
    EXPECT_EQ(split_comment(line).comment, "; tail");
  }
  EXPECT_EQ(format_open_line("2024-01-15", "Assets:Bank:Checking", {"USD", "EUR"}),
            "2024-01-15 open Assets:Bank:Checking USD,EUR");
  EXPECT_EQ(format_open_line("2024-01-15", "Assets:Bank", {}), "2024-01-15 open Assets:Bank");
  EXPECT_EQ(format_balance_line("2024-03-01", "Assets:Bank", "1250.00", "CNY"),
            "2024-03-01 balance Assets:Bank 1250.00 CNY");
  EXPECT_EQ(format_pad_line("2024-02-29", "Assets:Bank"),
            "2024-02-29 pad Assets:Bank Equity:Adjustments");
}

// A failed parse is recorded without ending the test, and the caller carries on with a default
// value.
Decimal dec(std::string_view text) {
  auto d = Decimal::parse(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d ? *d : Decimal{};
}

TEST(Lines, FormatTransaction) {
  // Tags are passed without "#", which the formatter adds. The second posting gets the same amount
  // with its sign flipped.
  EXPECT_EQ(format_transaction(Date{2024, 3, 1}, "say \"hi\"", "Expenses:Food", dec("12.50"), "CNY",
                               "Assets:Cash", {"trip", "food"}),
            "2024-03-01 * \"say 'hi'\" #trip #food\n"
            "  Expenses:Food 12.50 CNY\n"
            "  Assets:Cash -12.50 CNY\n");
  struct {
    std::string amount;
    std::string first;
    std::string counter;
  } cases[] = {
      {"100", "100", "-100"},    {"-0.5", "-0.5", "0.5"},   {"0", "0", "-0"},
      {"0.00", "0.00", "-0.00"}, {"12.5", "12.5", "-12.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.amount);
    EXPECT_EQ(format_transaction(Date{2024, 1, 2}, "", "Assets:A", dec(c.amount), "USD",
                                 "Equity:Adjustments", {}),
              "2024-01-02 * \"\"\n  Assets:A " + c.first + " USD\n  Equity:Adjustments " +
                  c.counter + " USD\n");
  }
}

// Covers the century rule: 1900 is not a leap year but 2000 is, so March 1 steps back to the 28th
// and the 29th respectively.
TEST(Lines, PreviousDay) {
  struct {
    Date date;
    Date before;
  } cases[] = {
      {{2024, 3, 1}, {2024, 2, 29}}, {{2023, 3, 1}, {2023, 2, 28}},  {{1900, 3, 1}, {1900, 2, 28}},
      {{2000, 3, 1}, {2000, 2, 29}}, {{2024, 1, 1}, {2023, 12, 31}}, {{2024, 5, 1}, {2024, 4, 30}},
      {{2024, 8, 1}, {2024, 7, 31}}, {{2024, 3, 15}, {2024, 3, 14}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date.to_string());
    EXPECT_EQ(previous_day(c.date), c.before);
  }
}

TEST(Lines, AppendBlocks) {
  const std::string block = "2024-03-01 * \"x\"\n  A 1 USD\n  B -1 USD\n";
  struct {
    std::string text;
    std::string before;
  } cases[] = {
      {"", ""},
      {"a", "a\n\n"},
      {"a\n", "a\n\n"},
      {"a\n\n", "a\n\n"},
      {"a\n\n\n", "a\n\n\n"},
      {"a\r\n", "a\r\n\n"},  // kept byte for byte before the new part
  };
  // Non-empty text is brought up to one blank line before the new block. Extra blank lines already
  // there are not trimmed, and empty text gets no leading blank line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(append_blocks_to_text(c.text, {block}), c.before + block);
  }
  // Blocks follow each other without a blank line between them, and a block lacking its final
  // newline is given one.
  EXPECT_EQ(append_blocks_to_text("", {"one", "two\n"}), "one\ntwo\n");
}

TEST(Lines, UpsertBalance) {
  const std::string line = "2024-03-01 balance Assets:Bank 10.00 USD";
  struct {
    Lines in;
    Lines out;
  } cases[] = {
      {{}, {line}},
      {{"2024-05-01 balance Assets:Bank 1 USD", ""},
       {"2024-05-01 balance Assets:Bank 1 USD", "", line}},  // appended, not placed by date
      {{"x", "2024-03-01 balance Assets:Bank 1 USD ; old", "2024-03-01 balance Assets:Bank 2 CNY",
        "2024-03-01 balance Assets:Bank 3 USD", "y"},
       {"x", line, "2024-03-01 balance Assets:Bank 2 CNY", "y"}},
      {{"2024-03-01 balance Assets:Cash 1 USD"}, {"2024-03-01 balance Assets:Cash 1 USD", line}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(join_lines(c.in));
    Lines lines = c.in;
    // A line matches on date, account and currency together. In the third case the first USD line
    // is replaced whole, losing its "; old", the later USD duplicate is dropped, and the CNY line
    // between them stays.
    upsert_balance_lines(lines, "Assets:Bank", "2024-03-01", "USD", line);
    EXPECT_EQ(lines, c.out);
  }
}

TEST(Lines, NormalizePads) {
  const std::string pad = "2024-03-01 pad A Equity:Adjustments";
  struct {
    std::string name;
    Lines in;
    // The currencies that the pad is for. Their assertions move to the front of the group, right
    // below the pad.
    std::set<std::string> currencies;
    Lines out;
  } cases[] = {
      {"old pad replaced, padded currency first, blank kept",
       {"2024-02-01 pad A Equity:Adjustments", "", "2024-03-02 balance A 1 USD",
        "2024-03-02 balance A 2 CNY"},
       {"CNY"},
       {"", pad, "2024-03-02 balance A 2 CNY", "2024-03-02 balance A 1 USD"}},
      {"pad of another account stays",
       {"2024-03-01 pad B Equity:Adjustments", "2024-03-02 balance A 1 USD"},
       {"USD"},
       {"2024-03-01 pad B Equity:Adjustments", pad, "2024-03-02 balance A 1 USD"}},
      {"only the nearest pad goes",
       {"2024-02-01 pad A Equity:Adjustments", "2024-02-02 pad A Equity:Adjustments",
        "2024-03-02 balance A 1 USD ; note"},
       {"USD"},
       {"2024-02-01 pad A Equity:Adjustments", pad, "2024-03-02 balance A 1 USD ; note"}},
      {"group split by other lines keeps its positions",
       {"2024-03-02 balance A 1 USD", "x", "2024-03-02 balance A 2 EUR"},
       {"EUR"},
       {pad, "2024-03-02 balance A 2 EUR", "x", "2024-03-02 balance A 1 USD"}},
  };
  // In the first case the February pad goes and the blank line stays. The CNY assertion moves
  // ahead of USD, and the new pad lands directly above it. In the last case the assertions trade
  // slots 0 and 2, while "x" keeps its place between them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines = c.in;
    ASSERT_TRUE(normalize_pad_lines(lines, "A", "2024-03-02", c.currencies, pad));
    EXPECT_EQ(lines, c.out);
    // The pad put in by the first run is the nearest one above the group, so the second run takes
    // it out and puts it back.
    Lines again = lines;  // a second run changes nothing
    ASSERT_TRUE(normalize_pad_lines(again, "A", "2024-03-02", c.currencies, pad));
    EXPECT_EQ(again, lines);
  }
  Lines none = {"2024-03-02 balance A 1 USD"};
  // With no assertion of the account on that day, the call reports false and must leave the lines
  // alone.
  EXPECT_FALSE(normalize_pad_lines(none, "A", "2024-03-03", {"USD"}, pad));
  EXPECT_EQ(none, Lines{"2024-03-02 balance A 1 USD"});
}

// The first table goes beyond line ends: tabs, NUL, DEL, the Unicode separators U+0085, U+2028 and
// U+2029, and malformed or cut-off UTF-8 are also caught, while a no-break space passes. The NUL
// case gives its length explicitly, because a plain C string would end at the NUL.
TEST(Lines, InputChecks) {
  struct {
    std::string text;
    bool breaks;
  } breaking[] = {
      {"plain", false},
      {"中文", false},
      {"a\tb", true},
      {"a\nb", true},
      {"a\rb", true},
      {std::string("a\0b", 3), true},
      {"a\x7F", true},
      {"a\xC2\x85", true},
      {"a\xE2\x80\xA8", true},
      {"a\xE2\x80\xA9", true},
      {"caf\xE9", true},
      {"\xE2\x80", true},
      {"a\xC2\xA0"
       "b",
       false},
  };
  for (const auto& c : breaking) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(has_line_breaking_char(c.text), c.breaks);
  }
  // Refused are characters that would end the tag or start something else on the line. Letters
  // outside ASCII are fine, but the ideographic space counts as white space.
  struct {
    std::string tag;
    bool valid;
  } tags[] = {
      {"trip", true},
      {"trip-2024", true},
      {"旅行", true},
      {"", false},
      {"a b", false},
      {"a\xE3\x80\x80"
       "b",
       false},
      {"a\"b", false},
      {"a;b", false},
      {"#a", false},
      {"a^b", false},
      {"a\nb", false},
  };
  for (const auto& c : tags) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(is_valid_tag(c.tag), c.valid);
  }
}

TEST(Lines, WritableCurrencies) {
  // The currency rule, narrowed to what the journal reader reads back.
  struct {
    const char* currency;
    bool writable;
  } cases[] = {
      {"CNY", true}, {"USD.X", true}, {"A'B", true},  {"X_1", true}, {"A", true},
      {"Z.", false}, {"B-", false},   {"AB_", false}, {"A'", false}, {"cny", false},
      {"", false},   {"1AB", false},  {"AB$", false},
  };
  // Punctuation is accepted between other characters but not at the end, and the first character
  // must be an upper-case letter. A single letter is enough.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.currency);
    EXPECT_EQ(is_writable_currency(c.currency), c.writable);
  }
}

// In the third case "  k: 1" goes with "p", but "b" starts at the margin and ends the search, so "
// m: 2" belongs to "b" and stays. An index past the end changes nothing.
TEST(Lines, EraseDirectiveTakesItsOwnIndentedLines) {
  struct {
    Lines before;
    std::size_t index;
    Lines after;
  } cases[] = {
      {{"p", "x"}, 0, {"x"}},
      {{"a", "p", "  note: \"n\"", "\tother: 1", "b"}, 1, {"a", "b"}},
      // Blank lines and comments at the line start do not end the directive: its indented lines
      // after them are still its own, while the blank and comment lines stay.
      {{"p", "", "; c", "  k: 1", "  ", "b", "  m: 2"}, 0, {"", "; c", "  ", "b", "  m: 2"}},
      {{"p"}, 0, {}},
      {{"p"}, 3, {"p"}},
  };
  // Not const, because erase_directive edits the list in place.
  for (auto& c : cases) {
    erase_directive(c.before, c.index);
    EXPECT_EQ(c.before, c.after);
  }
}

}  // namespace
}  // namespace ledger_core::write
