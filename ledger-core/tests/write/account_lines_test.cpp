#include "ledger_core/write/account_lines.h"

#include <gtest/gtest.h>

namespace ledger_core::write {
namespace {

using Lines = std::vector<std::string>;

TEST(MetadataBlockEnd, StopsAtBlankOrUnindentedLine) {
  const Lines lines = {"2024-01-01 open Assets:Bank", "  bank: \"X\"", "  ; note about the account",
                       "", "  late: \"y\"", "2024-01-02 open Assets:Cash"};
  EXPECT_EQ(metadata_block_end(lines, 0), 3u);
  EXPECT_EQ(metadata_block_end(lines, 5), 6u);  // empty block at the end of the file
  EXPECT_EQ(metadata_block_end({"2024-01-01 open A:B", " \t", "  k: \"v\""}, 0), 1u);
}

TEST(ApplyMetadataPatch, SetsRemovesAndAppends) {
  struct Case {
    const char* name;
    Lines block;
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
      {"removing a missing key changes nothing", {"  a: \"1\""}, {{"zz", std::nullopt}}, {"  a: \"1\""}},
      {"quotes become apostrophes", {}, {{"note", "say \"hi\""}}, {"  note: \"say 'hi'\""}},
      {"a colon inside the value does not move the key",
       {"  url: \"http://x\""},
       {{"url", "https://y"}},
       {"  url: \"https://y\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply_metadata_patch(c.block, c.patch), c.expected);
  }
}

TEST(RewriteReference, ChangesOnlyAccountPositions) {
  struct Case {
    const char* line;
    std::optional<std::string> expected;
  } cases[] = {
      {"2024-01-01 open Assets:Bank USD ; Assets:Bank", "2024-01-01 open Assets:Cash USD ; Assets:Bank"},
      {"2024-06-30 close Assets:Bank", "2024-06-30 close Assets:Cash"},
      {"2024-03-02  balance   Assets:Bank 10 USD", "2024-03-02  balance   Assets:Cash 10 USD"},
      {"2024-01-01 pad Assets:Bank Equity:Opening-Balances",
       "2024-01-01 pad Assets:Cash Equity:Opening-Balances"},
      {"2024-01-01 pad Equity:Adjustments Assets:Bank", "2024-01-01 pad Equity:Adjustments Assets:Cash"},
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
    EXPECT_EQ(rewrite_reference(c.line, "Assets:Bank", "Assets:Cash"), c.expected);
  }
}

TEST(IsCloseLine, RecognisesUnindentedCloseOfTheAccount) {
  struct Case {
    const char* line;
    bool expected;
  } cases[] = {
      {"2024-01-01 close Assets:Bank", true},
      {"2024-01-01 close Assets:Bank ; done", true},
      {"anything close Assets:Bank", true},
      {"  2024-01-01 close Assets:Bank", false},
      {"2024-01-01 close Assets:Bank:Sub", false},
      {"2024-01-01 open Assets:Bank", false},
      {"; 2024-01-01 close Assets:Bank", false},
      {"2024-01-01 close", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(is_close_line(c.line, "Assets:Bank"), c.expected);
  }
}

TEST(OpenedAccounts, ListsUnindentedOpenLines) {
  const Lines lines = {"2024-01-01 open Assets:Bank USD", "  x open Assets:Hidden",
                       "; 2024-01-01 open Assets:Comment", "2024-01-01 open Assets:Cash ; c",
                       "2024-01-01 open"};
  EXPECT_EQ(opened_accounts(lines), (std::vector<std::string>{"Assets:Bank", "Assets:Cash"}));
}

}  // namespace
}  // namespace ledger_core::write
