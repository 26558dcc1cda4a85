/*
 * Checks the text functions behind account edits, which work on strings and lines without a store
 * or an engine. The first tests cover single lines and metadata blocks; the later ones cover edits
 * of a whole file's text built on the same rules. Where a function returns an optional, nullopt
 * means that the line or text holds nothing to edit, which is different from an empty result.
 * Edited text comes back with plain \n line ends.
 */
#include "ledger_core/write/account_lines.h"

#include <gtest/gtest.h>

namespace ledger_core::write {
namespace {

using Lines = std::vector<std::string>;

TEST(MetadataBlockEnd, StopsAtBlankOrUnindentedLine) {
  const Lines lines = {"2024-01-01 open Assets:Bank",
                       "  bank: \"X\"",
                       "  ; note about the account",
                       "",
                       "  late: \"y\"",
                       "2024-01-02 open Assets:Cash"};
  EXPECT_EQ(metadata_block_end(lines, 0), 3u);
  EXPECT_EQ(metadata_block_end(lines, 5), 6u);  // empty block at the end of the file
  // A line of nothing but spaces and tabs is blank although it starts with white space, so it ends
  // the block at 1 and the key below it is not reached.
  EXPECT_EQ(metadata_block_end({"2024-01-01 open A:B", " \t", "  k: \"v\""}, 0), 1u);
}

TEST(ApplyMetadataPatch, SetsRemovesAndAppends) {
  struct Case {
    const char* name;
    Lines block;
    // A value sets the key and nullopt removes it; keys that the patch does not name keep their
    // lines.
    MetadataPatch patch;
    Lines expected;
  } cases[] = {
      {"set keeps place and comment",
       {"  bank: \"X\" ; old bank", "  zeta: \"z\""},
       {{"bank", "Y"}},
       {"  bank: \"Y\" ; old bank", "  zeta: \"z\""}},
      {"remove drops the line", {"  bank: \"X\" ; old bank"}, {{"bank", std::nullopt}}, {}},
      {"new key goes to the end, in key order",
       {"  bank: \"X\""},
       {{"alpha", "Z"}, {"bank", "Y"}, {"gamma", "G"}},
       {"  bank: \"Y\"", "  alpha: \"Z\"", "  gamma: \"G\""}},
      {"repeated key keeps only its first line",
       {"  bank: \"A\"", "  other: \"o\"", "  bank: \"B\""},
       {{"bank", "Y"}},
       {"  bank: \"Y\"", "  other: \"o\""}},
      {"lines without a key stay",
       {"  ; note about the account", "  bank : x"},
       {{"bank", "Y"}},
       {"  ; note about the account", "  bank : x", "  bank: \"Y\""}},
      {"removing a missing key changes nothing",
       {"  a: \"1\""},
       {{"zz", std::nullopt}},
       {"  a: \"1\""}},
      {"quotes become apostrophes", {}, {{"note", "say \"hi\""}}, {"  note: \"say 'hi'\""}},
      {"a colon inside the value does not move the key",
       {"  url: \"http://x\""},
       {{"url", "https://y"}},
       {"  url: \"https://y\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The block is passed without its open line. With alpha, bank and gamma set on a block that
    // holds only bank, bank is rewritten where it stands, then alpha and gamma are appended,
    // giving bank, alpha, gamma.
    EXPECT_EQ(apply_metadata_patch(c.block, c.patch), c.expected);
  }
}

TEST(RewriteReference, ChangesOnlyAccountPositions) {
  struct Case {
    const char* line;
    // Holds nullopt when the line has no reference to rewrite, so a caller can tell that from a
    // changed line.
    std::optional<std::string> expected;
  } cases[] = {
      {"2024-01-01 open Assets:Bank USD ; Assets:Bank",
       "2024-01-01 open Assets:Cash USD ; Assets:Bank"},
      {"2024-06-30 close Assets:Bank", "2024-06-30 close Assets:Cash"},
      {"2024/6/30 close Assets:Bank",
       "2024/6/30 close Assets:Cash"},                 // another date form the reader takes
      {"2024-02-30 close Assets:Bank", std::nullopt},  // not a calendar day
      {"2024-03-02  balance   Assets:Bank 10 USD", "2024-03-02  balance   Assets:Cash 10 USD"},
      {"2024-01-01 pad Assets:Bank Equity:Opening-Balances",
       "2024-01-01 pad Assets:Cash Equity:Opening-Balances"},
      {"2024-01-01 pad Equity:Adjustments Assets:Bank",
       "2024-01-01 pad Equity:Adjustments Assets:Cash"},
      {"2024-01-01 pad Assets:Bank Assets:Bank", "2024-01-01 pad Assets:Cash Assets:Cash"},
      {"  Assets:Bank  10 USD ; Assets:Bank", "  Assets:Cash  10 USD ; Assets:Bank"},
      {"\tAssets:Bank", "\tAssets:Cash"},
      // Not references.
      {"  Assets:Bank:Sub  10 USD", std::nullopt},
      {"  ! Assets:Bank  10 USD", std::nullopt},
      {"2024-01-01 note Assets:Bank \"Assets:Bank\"", std::nullopt},
      {"2024-01-01 * \"Assets:Bank\"", std::nullopt},
      {"2024-01-01 balance", std::nullopt},
      {"Assets:Bank 10 USD", std::nullopt},
      {"; 2024-01-01 open Assets:Bank", std::nullopt},
      {"  ; Assets:Bank", std::nullopt},
      {"", std::nullopt},
      {"x open Assets:Bank", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The account must match as a whole word in a position that the directive gives to an account:
    // after open, close or balance, either place of a pad, or first on an indented posting. Text
    // in comments and quoted strings keeps the old name, and so does a longer name such as
    // Assets:Bank:Sub.
    EXPECT_EQ(rewrite_reference(c.line, "Assets:Bank", "Assets:Cash"), c.expected);
  }
}

TEST(IsCloseLine, RecognisesUnindentedCloseOfTheAccount) {
  struct Case {
    const char* line;
    bool expected;
  } cases[] = {
      {"2024-01-01 close Assets:Bank", true},      {"2024-01-01 close Assets:Bank ; done", true},
      {"anything close Assets:Bank", true},        {"  2024-01-01 close Assets:Bank", false},
      {"2024-01-01 close Assets:Bank:Sub", false}, {"2024-01-01 open Assets:Bank", false},
      {"; 2024-01-01 close Assets:Bank", false},   {"2024-01-01 close", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The first word is not checked as a date here, so "anything close Assets:Bank" counts, while
    // rewrite_reference turns down a close line dated 2024-02-30. What matters is no indent, the
    // word close, and the exact account.
    EXPECT_EQ(is_close_line(c.line, "Assets:Bank"), c.expected);
  }
}

TEST(OpenedAccounts, ListsUnindentedOpenLines) {
  const Lines lines = {"2024-01-01 open Assets:Bank USD", "  x open Assets:Hidden",
                       "; 2024-01-01 open Assets:Comment", "2024-01-01 open Assets:Cash ; c",
                       "2024-01-01 open"};
  // Accounts come back in line order without currencies or comments. The indented line, the
  // commented one and the open without an account add nothing.
  EXPECT_EQ(opened_accounts(lines), (std::vector<std::string>{"Assets:Bank", "Assets:Cash"}));
}

TEST(PatchAccountText, RebuildsOpenLineAndBlockOnly) {
  // The blank line before "late" ends the metadata block of Assets:Bank, so that key must survive
  // each patch below, even the one that asks for its removal.
  const std::string text =
      "; header\n2020-01-01 open Assets:Bank USD ; main\n  bank: \"X\" ; old bank\n\n  late: "
      "\"y\"\n"
      "2020-01-02 open Assets:Cash\n";
  struct Case {
    const char* name;
    std::optional<Date> date;
    // There are three states here: nullopt leaves the currencies alone, a list replaces them, and
    // an empty list clears them from the open line.
    std::optional<std::vector<std::string>> currencies;
    MetadataPatch patch;
    std::optional<std::string> expected;
  } cases[] = {
      {"date only",
       Date{2019, 12, 31},
       std::nullopt,
       {},
       "; header\n2019-12-31 open Assets:Bank USD ; main\n  bank: \"X\" ; old bank\n\n  late: "
       "\"y\"\n"
       "2020-01-02 open Assets:Cash\n"},
      {"currencies and metadata",
       std::nullopt,
       std::vector<std::string>{"USD", "EUR"},
       {{"bank", "Y"}, {"alpha", "Z"}, {"late", std::nullopt}},
       "; header\n2020-01-01 open Assets:Bank USD,EUR ; main\n  bank: \"Y\" ; old bank\n"
       "  alpha: \"Z\"\n\n  late: \"y\"\n2020-01-02 open Assets:Cash\n"},
      {"empty currency list",
       std::nullopt,
       std::vector<std::string>{},
       {},
       "; header\n2020-01-01 open Assets:Bank ; main\n  bank: \"X\" ; old bank\n\n  late: \"y\"\n"
       "2020-01-02 open Assets:Cash\n"},
      {"nothing to change keeps the text",
       std::nullopt,
       std::nullopt,
       {{"zz", std::nullopt}},
       text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A patch with no effect yields the same text and not nullopt, so whoever wants to skip a
    // needless write has to compare the two.
    EXPECT_EQ(patch_account_text(text, "Assets:Bank", c.date, c.currencies, c.patch), c.expected);
  }
  // Without an open line for the account there is nothing to patch, and nullopt is returned even
  // though a date was given.
  EXPECT_EQ(patch_account_text(text, "Assets:Other", Date{2020, 1, 1}, std::nullopt, {}),
            std::nullopt);
  // Line ends are normalised, so such a file always differs from what is stored.
  EXPECT_EQ(patch_account_text("2020-01-01 open Assets:Bank\r\n", "Assets:Bank", std::nullopt,
                               std::nullopt, {}),
            "2020-01-01 open Assets:Bank\n");
  // The open line has no line end here; one is added before the new metadata line, which would
  // otherwise run on from it.
  EXPECT_EQ(patch_account_text("2020-01-01 open Assets:Bank", "Assets:Bank", std::nullopt,
                               std::nullopt, {{"k", "v"}}),
            "2020-01-01 open Assets:Bank\n  k: \"v\"\n");
}

TEST(RenameReferences, RewritesOnlyFilesWithReferences) {
  // One reference is enough for the whole text to be rebuilt, so the \r\n of the untouched
  // sub-account line becomes \n as well.
  EXPECT_EQ(rename_references("2024-01-01 open Assets:Bank\r\n  Assets:Bank:Sub 1 USD\r\n",
                              "Assets:Bank", "Assets:Cash"),
            "2024-01-01 open Assets:Cash\n  Assets:Bank:Sub 1 USD\n");
  // With no reference the answer is nullopt despite the \r\n line ends; normalising alone does not
  // count as a change, so unrelated files need not be written.
  EXPECT_EQ(rename_references("2024-01-01 open Assets:Other\r\n; Assets:Bank\r\n", "Assets:Bank",
                              "Assets:Cash"),
            std::nullopt);
}

TEST(CloseLines, AppendAndRemove) {
  const Date day{2024, 6, 30};
  EXPECT_EQ(append_close_line("", day, "Assets:Bank"), "2024-06-30 close Assets:Bank\n");
  // A line end is put in only where the last line lacks one; without it the result would be
  // "x2024-06-30 close ...". Empty text and text that already ends in \n get the close line
  // directly.
  EXPECT_EQ(append_close_line("x", day, "Assets:Bank"), "x\n2024-06-30 close Assets:Bank\n");
  EXPECT_EQ(append_close_line("x\n\n", day, "Assets:Bank"), "x\n\n2024-06-30 close Assets:Bank\n");

  EXPECT_EQ(remove_close_lines("2024-06-30 close Assets:Bank\n", "Assets:Bank"), "");
  // The blank line left at the end goes too, so a file that held just the close line becomes
  // empty, which is a real result and not nullopt.
  EXPECT_EQ(remove_close_lines("2024-06-30 close Assets:Bank\n\n", "Assets:Bank"), "");
  // The indented close line stays, because a close line counts only when it is not indented.
  EXPECT_EQ(remove_close_lines(
                "a\r\n2024-06-30 close Assets:Bank ; done\r\n  2024-06-30 close Assets:Bank\r\n",
                "Assets:Bank"),
            "a\n  2024-06-30 close Assets:Bank\n");
  // Closing a sub-account is not closing its parent, so nothing matches and the \r\n text is not
  // rewritten.
  EXPECT_EQ(remove_close_lines("2024-06-30 close Assets:Bank:Sub\r\n", "Assets:Bank"),
            std::nullopt);
}

TEST(RemovePadLine, RemovesTheNearestPadAboveTheGroup) {
  // This is the date of the balance lines, not of the pad, which stands above them with its own
  // earlier date.
  const Date date{2024, 3, 2};
  struct Case {
    const char* name;
    std::string text;
    const char* currency;
    std::optional<std::string> expected;
  } cases[] = {
      {"pad above the group, blank line between",
       "2024-02-01 pad Assets:Bank Equity:Adjustments\n2024-03-01 pad Assets:Bank "
       "Equity:Adjustments\n\n"
       "2024-03-02 balance Assets:Bank 10 USD\r\n2024-03-02 balance Assets:Bank 5 CNY\n",
       "CNY",
       "2024-02-01 pad Assets:Bank Equity:Adjustments\n\n2024-03-02 balance Assets:Bank 10 USD\n"
       "2024-03-02 balance Assets:Bank 5 CNY\n"},
      {"currency without a balance line",
       "2024-03-01 pad Assets:Bank Equity:Adjustments\n2024-03-02 balance Assets:Bank 10 USD\n",
       "EUR", std::nullopt},
      {"pad of another account",
       "2024-03-01 pad Assets:Cash Equity:Adjustments\n2024-03-02 balance Assets:Bank 10 USD\n",
       "USD", std::nullopt},
      {"group at the top of the file", "\n2024-03-02 balance Assets:Bank 10 USD\n", "USD",
       std::nullopt},
      {"other line between",
       "2024-03-01 pad Assets:Bank Equity:Adjustments\n; note\n2024-03-02 balance Assets:Bank 10 "
       "USD\n",
       "USD", std::nullopt},
      {"no balance line at that date",
       "2024-03-01 pad Assets:Bank Equity:Adjustments\n2024-03-03 balance Assets:Bank 10 USD\n",
       "USD", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The search starts at the balance line with this account, date and currency and goes up over
    // its group and blank lines. For CNY it passes the USD balance and the blank line, then
    // removes the 2024-03-01 pad and leaves the 2024-02-01 one. A comment or a pad of another
    // account in that place stops it with nullopt.
    EXPECT_EQ(remove_pad_line(c.text, "Assets:Bank", date, c.currency), c.expected);
  }
}

}  // namespace
}  // namespace ledger_core::write
