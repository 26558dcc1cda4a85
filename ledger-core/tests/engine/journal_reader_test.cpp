/*
 * Drives `read_journal` with journal texts and checks the entries it yields, the error it reports
 * and the line that error names. An entry holds ranges into lists owned by its `JournalFile`, so
 * postings, currencies and metadata are reached through the file the entry came from. A text can
 * be read whole or handed to a callback in batches, and `describe` turns entries into strings so
 * that both ways can be compared. Further tests bound the list room a thread keeps between
 * readings, and the last one feeds in damaged text.
 */
#include "ledger_core/engine/journal_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "journal_samples.h"

namespace ledger_core::engine::journal {
namespace {

// Folds the outcome into one string, empty when there is no error, so that comparing it with ""
// prints the line and message of an unexpected error.
std::string error_of(std::string_view text) {
  JournalFile f = read_journal(text);
  return f.error ? std::to_string(f.error->line) + ": " + f.error->message : "";
}

TEST(JournalReader, FullSyntaxSampleReadsWithoutError) {
  JournalFile f = read_journal(testing_samples::kFullSyntaxJournal);
  ASSERT_FALSE(f.error) << f.error->line << ": " << f.error->message;
  int transactions = 0;
  int includes = 0;
  for (const Entry& e : f.entries) {
    // The comparison adds 1 for a match and 0 otherwise.
    transactions += e.kind == EntryKind::Transaction;
    includes += e.kind == EntryKind::Include;
  }
  EXPECT_EQ(transactions, testing_samples::kFullSyntaxTransactions);
  EXPECT_EQ(includes, 1);
}

TEST(JournalReader, ValidFormsReadWithoutError) {
  // The byte order mark stands in a literal of its own because a hex escape takes in every hex
  // digit that follows: joined to the date, `\xBF` would swallow `2024`. The case before it mixes
  // a CRLF line end with a last line that has no newline.
  const char* cases[] = {
      "2024-01-01 open Assets:Cash\n  ; comment\n\t; tab comment\n",
      "2024-01-01 * \"x\"\n  * Assets:Cash 1 USD\n  ! Assets:Bank\n",
      "2024-01-01 open Assets:Cash\n  a-b_c9: 1\n  url: \"http://x;y\"\n",
      "2024-01-01 * \"x\" \"y\" ^link #tag\n\tAssets:Cash\t1 USD\n\tAssets:Bank\n",
      "2024-01-01 document Assets:Cash \"/path/a b.pdf\" #tag ^l\n",
      "2024-01-01 custom \"budget\" \"x\" 10 USD Assets:Cash 2024-02-01 TRUE\n",
      "option \"inferred_tolerance_default\" \"*:0.001\"\n",
      "2024-01-01 * \"x\"\n  Assets:Cash 1 HOOL {2024-01-01}\n  Assets:Cash 1 HOOL {}\n"
      "  Assets:Cash -1 HOOL {-1 USD, \"l}b\"}\n",
      "2024-01-01 * \"x\"\n  Assets:Cash +10 USD\n  Assets:Cash .5 USD\n  Assets:Bank\n",
      "2024-01-01 * \"x\"\n  Assets:Cash  1 USD\n    ; deeper comment\n  Assets:Bank ; only a "
      "comment\n",
      "2024-01-01 * \"payee\" | \"narr\"\n  Assets:Cash 1 USD\n  Assets:Bank\n",
      "2024-01-01 open Assets:现金 CNY\n2024-01-01 open Liabilities:Card:Visa-1\n",
      "2024-01-01 open Assets:Cash\n  date: 2024-01-01\n  amt: 10.00 USD\n  acct: Assets:Bank\n  "
      "none:\n",
      "2024-01-01 * \"x\" #a\n  #b\n  ^c #d\n  key: \"v\"\n  Assets:Cash 1 USD\n  Assets:Bank\n",
      "2024-01-01 * \"x\"\n  Assets:Cash 1 USD\n  Assets:Bank\n* heading\n** sub\n",
      "plugin \"a.b\"\npushtag #t\npoptag #t\npushmeta k: \"v\"\npopmeta k:\n",
      "2024-01-01 S \"x\"\n  Assets:Cash 1 USD\n  Assets:Bank\n2024-01-01 'X \"y\"\n",
      "2024-01-01 open Assets:Cash\r\n2024-01-02 close Assets:Cash",
      "\xEF\xBB\xBF"
      "2024-01-01 open Assets:Cash\n",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(error_of(c), "");
  }
}

TEST(JournalReader, TransactionFields) {
  JournalFile f = read_journal(
      "2024-01-05 * \"Shop\" \"Milk \\\"fresh\\\"\" #food ^r1 ; note\n"
      "  receipt: \"r-1\"\n"
      "  count: 1,000.50\n"
      "  ccy: USD\n"
      "  Expenses:Food        (2 * 3.5) + 1 USD\n"
      "    item: \"milk\"\n"
      "  Assets:Stock         10 HOOL {5.00 USD} @ 6 USD\n"
      "  ! Assets:Cash\n");
  ASSERT_FALSE(f.error) << f.error->message;
  // Later lines index into the entries and lists, so a wrong count has to end the test before they
  // run.
  ASSERT_EQ(f.entries.size(), 1u);
  const Entry& e = f.entries[0];
  EXPECT_EQ(e.line, 1u);
  EXPECT_EQ(*e.payee, "Shop");
  // The escapes are resolved in the value: `\"` in the journal arrives as a plain quote.
  EXPECT_EQ(*e.narration, "Milk \"fresh\"");
  ASSERT_EQ(e.metadata.count, 3u);  // the posting's own metadata is not the directive's
  // A plain index works because this is the only entry in the file; in general `metadata.first`
  // has to be added, as `describe` does.
  EXPECT_EQ(f.metadata[0].value, "r-1");
  EXPECT_EQ(f.metadata[0].kind, MetaKind::String);
  // The value keeps the text as written, thousands comma included; only the kind says that it is a
  // number.
  EXPECT_EQ(f.metadata[1].value, "1,000.50");
  EXPECT_EQ(f.metadata[1].kind, MetaKind::Number);
  EXPECT_EQ(f.metadata[2].kind, MetaKind::Currency);
  ASSERT_EQ(e.postings.count, 3u);
  const Posting* p = f.postings_begin(e);
  EXPECT_EQ(p[0].account, "Expenses:Food");
  // An expression is kept as text, not evaluated to 8, and `is_literal` tells a caller that it
  // still needs working out. The text ends before the currency.
  EXPECT_EQ(p[0].amount->number.text, "(2 * 3.5) + 1");
  EXPECT_FALSE(p[0].amount->number.is_literal);
  EXPECT_FALSE(p[0].has_cost_or_price);
  EXPECT_TRUE(p[1].has_cost_or_price);
  // The amount's currency is the commodity held, not the USD of the cost and price that follow it.
  EXPECT_EQ(p[1].amount->currency, "HOOL");
  // The leading `!` flag is not part of the account name.
  EXPECT_EQ(p[2].account, "Assets:Cash");
  EXPECT_FALSE(p[2].amount);
}

TEST(JournalReader, DirectiveFields) {
  JournalFile f = read_journal(
      "option \"title\" \"Books\"\n"
      "2024-01-01 open Assets:Cash USD,EUR \"STRICT\"\n"
      "2024-01-02 balance Assets:Cash 100.00 ~ 0.05 USD\n"
      "2024-01-03 pad Assets:Cash Equity:Opening-Balances\n"
      "2024-01-04 close Assets:Cash\n"
      "2024/01/05 price HOOL 12.5 USD\n");
  ASSERT_FALSE(f.error) << f.error->message;
  ASSERT_EQ(f.entries.size(), 6u);
  EXPECT_EQ(f.entries[0].kind, EntryKind::Option);
  EXPECT_EQ(f.entries[0].text2, "Books");
  EXPECT_EQ(f.entries[1].currencies.count, 2u);
  // The two currencies of the `open` line come first in the file's shared list, so EUR sits at
  // index 1.
  EXPECT_EQ(f.currencies[1], "EUR");
  // `100.00 ~ 0.05 USD` splits into a number and a tolerance, each kept as text.
  EXPECT_EQ(f.entries[2].tolerance->text, "0.05");
  EXPECT_EQ(f.entries[2].amount->number.text, "100.00");
  EXPECT_EQ(f.entries[3].other_account, "Equity:Opening-Balances");
  EXPECT_EQ(f.entries[4].kind, EntryKind::Close);
  EXPECT_EQ(f.entries[5].kind, EntryKind::Price);
  // This date is written with slashes; it must give the same fields as the dashed form.
  EXPECT_EQ(f.entries[5].date.day, 5);
}

TEST(JournalReader, ErrorsNameTheirLine) {
  struct {
    const char* text;
    std::uint32_t line;
  } cases[] = {
      {"2024-01-01 open Assets:Cash\n2024-13-01 open Assets:Bank\n", 2},
      {"2024-02-30 open Assets:Cash\n", 1},
      {"2024-01-01 open cash\n", 1},
      {"2024-01-01 frobnicate Assets:Cash\n", 1},
      {"\n\n2024-01-01 * \"unterminated\n  Assets:Cash 1 USD\n", 3},
      {"2024-01-01 balance Assets:Cash USD\n", 1},
      {"2024-01-01 * \"x\"\n  Assets:Cash 1 USD {2 USD\n", 2},
      {"2024-01-01 * \"x\"\n  Assets:Cash 1 USD\n  Assets:Bank 1 USD extra\n", 3},
      {"2024-01-01 open Assets:Cash\n  Assets:Bank 1 USD\n", 2},
      {"  indented text\n", 1},
      {"2024-01-01 * \"a\" \"b\" \"c\"\n", 1},
      {"garbage\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    JournalFile f = read_journal(c.text);
    ASSERT_TRUE(f.error);
    EXPECT_EQ(f.error->line, c.line);
    // With a start position of 0, `rfind` can match only at the very beginning, which makes this a
    // prefix check.
    EXPECT_EQ(f.error->message.rfind("syntax error: ", 0), 0u) << f.error->message;
  }
}

TEST(JournalReader, NumberWithoutCurrencyIsNeverDropped) {
  // It takes the one currency of the transaction's other amounts.
  JournalFile f =
      read_journal("2024-01-01 * \"x\"\n  Expenses:Food 10\n  Assets:Cash -3 USD\n  Assets:Bank\n");
  ASSERT_FALSE(f.error) << f.error->message;
  ASSERT_EQ(f.entries.size(), 1u);
  const Posting* p = f.postings_begin(f.entries[0]);
  ASSERT_TRUE(p[0].amount.has_value());
  EXPECT_EQ(p[0].amount->number.text, "10");
  // The bare 10 becomes 10 USD because -3 USD is the only other amount with a currency. The
  // `Assets:Bank` posting has no number, so it stays without an amount.
  EXPECT_EQ(p[0].amount->currency, "USD");
  EXPECT_FALSE(p[2].amount.has_value());

  // Without one shared currency the posting is a syntax error at its line.
  struct {
    // The three ways to have no shared currency: USD and EUR disagree, no other posting has an
    // amount, or the other amount is a bare number too. The line is that of the bare posting, and
    // of the first one where there are two.
    const char* text;
    std::uint32_t line;
  } cases[] = {
      {"2024-01-01 * \"x\"\n  Assets:Cash -3 USD\n  Assets:Bank 1 EUR\n  Expenses:Food 2\n", 4},
      {"2024-01-01 * \"x\"\n  Expenses:Food 10\n  Assets:Cash\n", 2},
      {"2024-01-01 * \"x\"\n  Expenses:Food 10\n  Assets:Cash -10\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    JournalFile bad = read_journal(c.text);
    ASSERT_TRUE(bad.error);
    EXPECT_EQ(bad.error->line, c.line);
    // The transaction is dropped as a whole, along with the postings that were read correctly.
    EXPECT_TRUE(bad.entries.empty());
  }
}

TEST(JournalReader, EntriesBeforeAnErrorAreKept) {
  JournalFile f = read_journal(
      "2024-01-01 open Assets:Cash\n2024-01-02 open Assets:Bank\n2024-01-03 oops\n"
      "2024-01-04 open Assets:Late\n");
  ASSERT_TRUE(f.error);
  EXPECT_EQ(f.entries.size(), 2u);
}

// One entry with its lists, as text, to compare readings that keep their lists in different places.
std::string describe(const JournalFile& f, const Entry& e) {
  // Comparisons built on this string see only what is written into it; the date and payee, for
  // example, are not part of it.
  std::string out = std::to_string(static_cast<int>(e.kind)) + "@" + std::to_string(e.line) + " " +
                    std::string(e.account) + " " + std::string(e.narration.value_or("-")) + " " +
                    std::string(e.text);
  // Appended piece by piece: a literal prepended to a temporary (" " + text) draws a false
  // -Wrestrict warning from GCC 12's optimiser.
  for (auto p = f.postings_begin(e); p != f.postings_end(e); ++p) {
    out.append(" | ").append(std::string_view(p->account));
    if (p->amount)
      out.append(" ")
          .append(std::string_view(p->amount->number.text))
          .append(" ")
          .append(std::string_view(p->amount->currency));
  }
  // Currencies and metadata lie in lists shared by all entries of the file, so an index is
  // relative to the entry's `first`.
  for (std::uint32_t i = 0; i < e.currencies.count; ++i)
    out.append(" c:").append(std::string_view(f.currencies[e.currencies.first + i]));
  for (std::uint32_t i = 0; i < e.metadata.count; ++i) {
    const MetaEntry& m = f.metadata[e.metadata.first + i];
    out.append(" m:").append(std::string_view(m.key)).append("=").append(std::string_view(m.value));
  }
  return out;
}

TEST(JournalReader, BatchesGiveTheSameEntriesAsOneReading) {
  // Pushed metadata with an escaped string must outlive the batch it was read in; the error ends
  // the last batch.
  const std::string journal = std::string(testing_samples::kFullSyntaxJournal) +
                              "pushmeta note: \"say \\\"hi\\\"\"\n"
                              "2024-01-01 open Assets:One\n2024-01-02 open Assets:Two\n"
                              "2024-01-03 * \"x\"\n  Assets:One 1 USD\n  Assets:Two\n"
                              "2024-01-04 oops\n2024-01-05 open Assets:Late\n";
  const JournalFile whole = read_journal(journal);
  ASSERT_TRUE(whole.error);
  std::vector<std::string> expected;
  for (const Entry& e : whole.entries) expected.push_back(describe(whole, e));
  // A batch size of 1 puts a boundary after each entry, so whatever has to carry over from one
  // entry to the next also has to survive a batch change.
  for (std::size_t batch : {1, 2, 3, 7, 1000}) {
    std::vector<std::string> got;
    std::optional<ParseError> error;
    int calls = 0;
    read_journal(journal, batch, [&](const JournalFile& f) {
      ++calls;
      EXPECT_LE(f.entries.size(), batch) << batch;
      for (const Entry& e : f.entries) got.push_back(describe(f, e));
      // Overwritten on every call, so what remains is the last call's value. An error reported
      // only with an earlier batch would be lost here and fail the assertion below.
      error = f.error;
      return true;
    });
    EXPECT_EQ(got, expected) << batch;
    ASSERT_TRUE(error) << batch;
    EXPECT_EQ(error->line, whole.error->line);
    EXPECT_EQ(error->message, whole.error->message);
    // A lower bound, since a batch may end early. The division rounds down: ten entries in batches
    // of three need at least four calls, and this asks for three.
    EXPECT_GE(calls, static_cast<int>(expected.size() / batch)) << batch;
  }
  int calls = 0;
  // Returning true asks for the next batch. The first two calls return true and the third false,
  // so a further call would push the count to 4.
  read_journal(journal, 2, [&](const JournalFile&) { return ++calls < 3; });
  EXPECT_EQ(calls, 3);  // no call after a refusal
}

// A thread reads one text after another into the same lists; a reading started from a batch's
// taker, on the same thread, keeps its own, and neither sees the other's entries.
TEST(JournalReader, AReadingInsideAnotherKeepsItsOwnEntries) {
  const std::string outer =
      "2024-01-01 open Assets:A\n2024-01-02 open Assets:B\n"
      "2024-01-03 * \"x\"\n  Assets:A 1 USD\n  Assets:B\n";
  const std::string inner =
      "2023-05-01 open Income:Z\n2023-05-02 * \"y\"\n  Income:Z -2 EUR\n"
      "  Assets:A\n";
  // Builds the expected strings from a reading of the whole text, without batches.
  auto all = [](const std::string& text) {
    const JournalFile whole = read_journal(text);
    std::vector<std::string> out;
    for (const Entry& e : whole.entries) out.push_back(describe(whole, e));
    return out;
  };
  std::vector<std::string> got_outer, got_inner;
  // The second round starts with whatever lists the first one left on this thread, so leftover
  // entries would show up as extra strings.
  for (int round = 0; round < 2; ++round) {
    got_outer.clear();
    got_inner.clear();
    read_journal(outer, 1, [&](const JournalFile& f) {
      // True only during the first outer batch, so the inner reading runs once per round.
      if (got_outer.empty()) {
        read_journal(inner, 1, [&](const JournalFile& g) {
          for (const Entry& e : g.entries) got_inner.push_back(describe(g, e));
          return true;
        });
      }
      // Runs after the inner reading has finished, on purpose: if both used the same lists, `f`
      // would by now show the inner entries or none.
      for (const Entry& e : f.entries) got_outer.push_back(describe(f, e));
      return true;
    });
    EXPECT_EQ(got_outer, all(outer)) << round;
    EXPECT_EQ(got_inner, all(inner)) << round;
  }
}

// The room a thread keeps for its next reading has a bound: a transaction of many postings grows
// the lists it is read into, and what they grew is given back when the reading ends.
TEST(JournalReader, AThreadKeepsNoMoreRoomThanABatchNeedsAfterALongTransaction) {
  std::string journal = "2024-01-01 open Assets:A\n2024-01-02 * \"many\"\n";
  for (int i = 0; i < 20000; ++i) journal += "  Assets:A 1 USD\n";
  // Brings the transaction to zero and is the 20001st posting.
  journal += "  Assets:A -20000 USD\n";
  std::size_t postings = 0;
  read_journal(journal, 256, [&](const JournalFile& f) {
    postings += f.postings.size();
    return true;
  });
  EXPECT_EQ(postings, 20001u);
  // The limit is 1 MiB, or 1048576 bytes. Room for all 20001 postings would break it at 53 bytes
  // or more per posting.
  EXPECT_LT(detail::kept_list_bytes(), std::size_t{1} << 20);
}

// A run of transactions with many postings each (pay slips) is handed on in smaller batches, so
// that the postings list read into keeps the room it had: grown, it would fill fresh memory on
// every reading. Every entry still comes through, in order, with its postings.
TEST(JournalReader, ABatchOfLongTransactionsEndsBeforeItsPostingsOutgrowTheirRoom) {
  std::string journal = "2024-01-01 open Assets:A\n";
  for (int t = 0; t < 600; ++t) {
    // The number in the narration lets the callback check that slips arrive in order.
    journal += "2024-01-02 * \"slip " + std::to_string(t) + "\"\n";
    for (int i = 0; i < 16; ++i) journal += "  Assets:A 1 USD\n";
    journal += "  Assets:A -16 USD\n";
  }
  std::size_t entries = 0;
  std::size_t postings = 0;
  std::size_t first_room = 0;
  std::size_t most_room = 0;
  bool in_order = true;
  read_journal(journal, 256, [&](const JournalFile& f) {
    for (const Entry& e : f.entries) {
      // The `open` directive is entry 0, so slip 0 arrives when `entries` is 1; hence the
      // subtraction.
      if (e.kind == EntryKind::Transaction)
        in_order = in_order && e.narration == "slip " + std::to_string(entries - 1);
      ++entries;
      postings += e.postings.count;
    }
    // Zero stands for "not yet recorded", so this keeps the capacity seen in the first batch that
    // has any.
    if (first_room == 0) first_room = f.postings.capacity();
    most_room = std::max(most_room, f.postings.capacity());
    return true;
  });
  EXPECT_EQ(entries, 601u);
  EXPECT_EQ(postings, 600u * 17);
  EXPECT_TRUE(in_order);
  // Capacity, not size, is compared: a vector that had to grow within some batch would show a
  // larger capacity than at the start.
  EXPECT_EQ(most_room, first_room);
  // A full batch of 256 slips with 17 postings each would need room for 4352.
  EXPECT_LT(most_room, 256u * 17);  // never the room of a whole batch of slips
}

TEST(JournalReader, LayoutThatDoesNotEndADirective) {
  // Blank lines, comments at the start of a line and tag lines inside a transaction.
  EXPECT_EQ(error_of("2024-01-01 * \"x\"\n  Assets:A 1 USD\n\n; note\n  #tag ^link\n"
                     "  Assets:B -1 USD\r\n* Heading\n"),
            "");
  JournalFile f = read_journal("2024-01-01 * \"x\"\n  Assets:A 1 USD\n\n; note\n  Assets:B\n");
  // Had the blank line or the comment ended the transaction, the second posting would be missing
  // or reported as an error.
  ASSERT_EQ(f.entries.size(), 1u);
  EXPECT_EQ(f.entries[0].postings.count, 2u);
}

TEST(JournalReader, DateParsing) {
  // Only a real calendar day passes: 29 February exists in 2024 but not in 2023. Single-digit
  // months and days are accepted, while a two-digit year or two different separators are not.
  EXPECT_TRUE(parse_date_text("2024-02-29"));
  EXPECT_TRUE(parse_date_text("2024/2/9"));
  EXPECT_FALSE(parse_date_text("2023-02-29"));
  EXPECT_FALSE(parse_date_text("2024-00-10"));
  EXPECT_FALSE(parse_date_text("24-01-01"));
  EXPECT_FALSE(parse_date_text("2024-01/01"));
}

// Garbage, truncations and byte flips of a real journal must neither crash nor hang, and an
// error, when there is one, names a line inside the text.
TEST(JournalReader, SurvivesTruncationAndGarbage) {
  std::string sample = testing_samples::kFullSyntaxJournal;
  // Newlines plus one, so the empty line after a final newline counts as well, and an empty text
  // has one line.
  auto lines_of = [](const std::string& s) {
    return static_cast<std::uint32_t>(std::count(s.begin(), s.end(), '\n')) + 1;
  };
  // Cuts at every seventh byte, starting with the empty text, so that many cuts fall in the middle
  // of a token.
  for (std::size_t n = 0; n <= sample.size(); n += 7) {
    std::string cut = sample.substr(0, n);
    JournalFile f = read_journal(cut);
    if (f.error) {
      EXPECT_LE(f.error->line, lines_of(cut));
    }
  }
  // The fixed seed makes a failure repeatable. Taking the remainder of the raw output keeps the
  // sequence the same across standard libraries, which a distribution object would not guarantee.
  std::mt19937 rng(12345);
  // Mostly characters with a meaning in the syntax, so that mutations reach deep into the reader,
  // plus bytes beyond ASCII that become invalid UTF-8 when they land alone.
  const std::string alphabet = "0123456789-/ \t\n\"{}@~;#^*!:()+.,AZaz\\\x80\xe4\xbd\xa0";
  for (int round = 0; round < 400; ++round) {
    std::string mutated = sample;
    // Changes at most eight bytes: a position may be drawn twice, or a byte replaced by itself.
    for (int k = 0; k < 8; ++k) {
      std::size_t pos = rng() % mutated.size();
      mutated[pos] = alphabet[rng() % alphabet.size()];
    }
    JournalFile f = read_journal(mutated);
    if (f.error) {
      EXPECT_LE(f.error->line, lines_of(mutated));
    }
    // For noise, and for the two long inputs after the loop, the result is discarded: the check is
    // that the call returns. Those inputs nest 100000 parentheses and 50000 minus signs, which
    // could exhaust the stack of a reader that went one call deeper for each.
    std::string noise(200, ' ');
    for (char& c : noise) c = alphabet[rng() % alphabet.size()];
    (void)read_journal(noise);
  }
  (void)read_journal(std::string(100000, '('));
  (void)read_journal("2024-01-01 * \"x\"\n  Assets:A " + std::string(50000, '-') + "1 USD\n");
}

}  // namespace
}  // namespace ledger_core::engine::journal
