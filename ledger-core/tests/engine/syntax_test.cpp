#include "ledger_core/engine/syntax.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "journal_samples.h"
#include "ledger_fixture.h"

namespace ledger_core::engine::syntax {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class Loading : public testing::LedgerFixture {
 protected:
  LoadedSyntax load_ok() {
    auto s = store();
    auto r = load(*s);
    if (!r) ADD_FAILURE() << r.error().message();
    return r ? std::move(*r) : LoadedSyntax{};
  }

  std::vector<std::string> rel_files(const LoadedSyntax& l) const {
    std::vector<std::string> out;
    for (const auto& f : l.files) out.push_back(f.lexically_relative(dir_.path()).string());
    return out;
  }

  std::vector<std::string> opened(const LoadedSyntax& l) const {
    std::vector<std::string> out;
    for (const auto& d : l.directives)
      if (auto* o = std::get_if<RawOpen>(&d.content)) out.emplace_back(o->account);
    return out;
  }
};

TEST_F(Loading, MissingOrFolderMainFails) {
  auto r = load(*store());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no main.bean found in " + dir_.path().string());
  std::filesystem::create_directory(full("main.bean"));
  auto again = load(*store());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), EngineError::Kind::MainNotFound);
}

TEST_F(Loading, InvalidUtf8MainFailsAndIncludedFileIsADiagnostic) {
  write("main.bean", "include \"bad.bean\"\n");
  write("bad.bean", "2024-01-01 open Assets:Caf\xe9\n");
  LoadedSyntax l = load_ok();
  EXPECT_THAT(
      describe(l.diagnostics),
      ElementsAre("ledger_encoding_error@bad.bean invalid UTF-8 in " + full("bad.bean").string()));
  EXPECT_THAT(rel_files(l), ElementsAre("main.bean", "bad.bean"));

  write("main.bean", "\xff\n");
  auto r = load(*store());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid UTF-8 in " + full("main.bean").string());
}

TEST_F(Loading, IncludeCycleLoadsEachFileOnce) {
  write("main.bean", "include \"a.bean\"\n2024-01-01 open Assets:Main\n");
  write("a.bean", "include \"b.bean\"\n2024-01-01 open Assets:A\n");
  write("b.bean", "include \"a.bean\"\ninclude \"main.bean\"\n2024-01-01 open Assets:B\n");
  LoadedSyntax l = load_ok();
  EXPECT_THAT(rel_files(l), ElementsAre("main.bean", "a.bean", "b.bean"));
  // Included directives go in at the position of the include line.
  EXPECT_THAT(opened(l), ElementsAre("Assets:B", "Assets:A", "Assets:Main"));
  EXPECT_THAT(l.diagnostics, IsEmpty());
}

TEST_F(Loading, WildcardIncludesInNameOrderIncludingItself) {
  write("main.bean", "include \"*.bean\"\ninclude \"accounts/*.bean\"\n");
  write("b.bean", "2024-01-01 open Assets:B\n");
  write("a.bean", "2024-01-01 open Assets:A\n");
  write("accounts/z.bean", "2024-01-01 open Assets:Z\n");
  write("accounts/y.bean", "2024-01-01 open Assets:Y\n");
  write("accounts/notes.txt", "not a journal\n");
  LoadedSyntax l = load_ok();
  EXPECT_THAT(rel_files(l),
              ElementsAre("main.bean", "a.bean", "b.bean", "accounts/y.bean", "accounts/z.bean"));
  EXPECT_THAT(l.diagnostics, IsEmpty());
}

TEST_F(Loading, IncludeProblemsAreDiagnostics) {
  write("main.bean",
        "include \"accounts/*.bean\"\n"
        "include \"../x.bean\"\n"
        "include \"/etc/passwd\"\n"
        "include \"missing.bean\"\n"
        "include \"sub*/a.bean\"\n"
        "include \"dir?\"\n"
        "include \"sub/nested.bean\"\n");
  write("x.bean", "2024-01-01 open Assets:X\n");
  write("accounts/readme.txt", "");
  write("dirA/keep.bean", "");
  write("sub/nested.bean", "include \"../x.bean\"\n");
  LoadedSyntax l = load_ok();
  std::string cannot_read_dir = "io_error@dirA cannot read " + full("dirA").string() + ": ";
  auto ds = describe(l.diagnostics);
  ASSERT_EQ(ds.size(), 6u);
  EXPECT_EQ(ds[0], "include_not_found@main.bean include matched no files: accounts/*.bean");
  EXPECT_EQ(ds[1], "include_not_found@main.bean include outside ledger: ../x.bean");
  EXPECT_EQ(ds[2], "include_not_found@main.bean include outside ledger: /etc/passwd");
  EXPECT_EQ(ds[3], "include_not_found@main.bean include not found: missing.bean");
  EXPECT_EQ(ds[4], "include_not_found@main.bean include not found: sub*/a.bean");
  // A pattern that matches a folder takes it; its read fails.
  EXPECT_EQ(ds[5].rfind(cannot_read_dir, 0), 0u) << ds[5];
  // From a sub-folder, ../x.bean stays inside the root.
  EXPECT_THAT(rel_files(l), ElementsAre("main.bean", "dirA", "sub/nested.bean", "x.bean"));
  EXPECT_THAT(opened(l), ElementsAre("Assets:X"));
}

TEST_F(Loading, SyntaxErrorKeepsEarlierLinesAndSkipsRestOfFile) {
  write("main.bean", "include \"inc.bean\"\n2024-01-01 open Assets:After\n");
  write("inc.bean",
        "2024-01-01 open Assets:L1\n"
        "2024-01-01 open Assets:L2\n"
        "; comment\n"
        "2024-01-01 open Assets:L4\n"
        "2024-01-01 open lowercase\n"
        "2024-01-01 open Assets:L6\n");
  LoadedSyntax l = load_ok();
  EXPECT_THAT(opened(l), ElementsAre("Assets:L1", "Assets:L2", "Assets:L4", "Assets:After"));
  ASSERT_EQ(l.diagnostics.size(), 1u);
  EXPECT_EQ(l.diagnostics[0].code, model::ErrorCode::ParseError);
  EXPECT_EQ(l.diagnostics[0].line, 5u);
  EXPECT_EQ(l.diagnostics[0].file, full("inc.bean"));
}

TEST_F(Loading, DirectivesAndDescriptions) {
  write("main.bean",
        "2024-01-01 open Assets:Cash USD,EUR,USD\n"
        "  note: \"main \\\"cash\\\"\"\n"
        "  limit: 1,000.50\n"
        "  ccy: EUR\n"
        "2024-01-02 * \"Shop\" \"Milk\"\n  Assets:Cash 10 * 2 USD\n  Expenses:Food\n"
        "2024-01-03 * \"Milk\"\n  Assets:Cash 1 USD @ 1 EUR\n"
        "2024-01-04 *\n  Assets:Cash 1 USD\n"
        "2024-01-05 balance Assets:Cash 10.00 ~ 0.5 USD\n"
        "2024-01-06 pad Assets:Cash Equity:Opening-Balances\n"
        "2024-01-07 price USD 1.1 EUR\n"
        "2024-01-08 commodity USD\n"
        "2024-01-09 close Assets:Cash");  // no final line feed
  LoadedSyntax l = load_ok();
  EXPECT_THAT(l.diagnostics, IsEmpty());
  ASSERT_EQ(l.directives.size(), 9u);
  const auto& open = std::get<RawOpen>(l.directives[0].content);
  EXPECT_THAT(open.currencies, ElementsAre("USD", "EUR"));
  EXPECT_EQ(l.directives[0].metadata,
            (Metadata{{"ccy", "EUR"}, {"limit", "1000.50"}, {"note", "main \"cash\""}}));
  const auto& t1 = std::get<RawTransaction>(l.directives[1].content);
  EXPECT_EQ(t1.description, "Milk");
  EXPECT_EQ(t1.postings[0].amount->value.to_string(), "20");
  EXPECT_FALSE(t1.postings[1].amount);
  EXPECT_EQ(l.directives[1].line, 5u);
  const auto& t2 = std::get<RawTransaction>(l.directives[2].content);
  EXPECT_EQ(t2.description, "Milk");
  EXPECT_TRUE(t2.postings[0].has_cost_or_price);
  EXPECT_EQ(std::get<RawTransaction>(l.directives[3].content).description, "");
  const auto& bal = std::get<RawBalance>(l.directives[4].content);
  EXPECT_EQ(bal.amount.to_string(), "10.00");
  EXPECT_EQ(bal.tolerance->to_string(), "0.5");
  EXPECT_EQ(std::get<RawPad>(l.directives[5].content).source_account, "Equity:Opening-Balances");
  EXPECT_TRUE(std::holds_alternative<RawUnsupported>(l.directives[6].content));
  EXPECT_TRUE(std::holds_alternative<RawUnsupported>(l.directives[7].content));
  EXPECT_EQ(l.directives[8].line, 16u);
}

TEST_F(Loading, AmountThatCannotBeHeldEndsTheFileAtItsLine) {
  write("main.bean",
        "2024-01-01 open Assets:Cash\n"
        "2024-01-02 * \"x\"\n  Assets:Cash 1 / 3 USD\n  Assets:Cash\n"
        "2024-01-03 open Assets:Later\n");
  LoadedSyntax l = load_ok();
  EXPECT_EQ(l.directives.size(), 1u);
  EXPECT_THAT(describe(l.diagnostics),
              ElementsAre("parse_error@main.bean:2 division is not exact in '1 / 3'"));
}

TEST_F(Loading, DeepIncludeChainIsCutOffNotFollowedToTheEnd) {
  write("main.bean", "include \"f0.bean\"\n");
  for (int i = 0; i < 300; ++i) {
    write("f" + std::to_string(i) + ".bean", "include \"f" + std::to_string(i + 1) + ".bean\"\n");
  }
  LoadedSyntax l = load_ok();
  EXPECT_EQ(l.files.size(), 201u);
  EXPECT_THAT(describe(l.diagnostics),
              ElementsAre("include_not_found@f199.bean include nested too deeply: f200.bean"));
}

TEST_F(Loading, EmptyFileHasNoDirectives) {
  write("main.bean", "");
  LoadedSyntax l = load_ok();
  EXPECT_THAT(l.directives, IsEmpty());
  EXPECT_THAT(l.diagnostics, IsEmpty());
}

TEST_F(Loading, FullSyntaxJournalLoadsWithoutParseError) {
  write("main.bean", testing_samples::kFullSyntaxJournal);
  write("accounts.bean", "2020-01-01 open Assets:Savings USD\n");
  LoadedSyntax l = load_ok();
  EXPECT_THAT(l.diagnostics, IsEmpty());
  int tx = 0;
  int unsupported = 0;
  for (const auto& d : l.directives) {
    tx += std::holds_alternative<RawTransaction>(d.content);
    unsupported += std::holds_alternative<RawUnsupported>(d.content);
  }
  EXPECT_EQ(tx, testing_samples::kFullSyntaxTransactions);
  EXPECT_EQ(unsupported, 8);  // 2 commodities, note, document, event, price, query, custom
}

TEST(TagNames, SlashInTagBecomesDashOutsideQuotesAndComments) {
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"2024-01-01 * \"x\" #trip/2024\n", "2024-01-01 * \"x\" #trip-2024\n"},
      {"2024-01-01 * \"a/b #c/d\" #旅行/二〇二四 ; #e/f\n",
       "2024-01-01 * \"a/b #c/d\" #旅行-二〇二四 ; #e/f\n"},
      {"#a/b\"#c/d\"\n#e/f", "#a-b\"#c/d\"\n#e-f"},
      {"\"multi\nline #x/y\" #p/q", "\"multi\nline #x/y\" #p-q"},
      {"#a/b/c d/e", "#a-b-c d/e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string t = c.in;
    rewrite_tag_names(t);
    EXPECT_EQ(t, c.out);
  }
  // Markers at every place of a long line, across any block boundary the scan may use.
  for (std::size_t pad = 0; pad < 40; ++pad) {
    SCOPED_TRACE(pad);
    const std::string lead(pad, 'x');
    std::string t = lead + "#a/b \"#c/d\" " + lead + "#e/f ; #g/h\n" + lead + "#i/j";
    rewrite_tag_names(t);
    EXPECT_EQ(t, lead + "#a-b \"#c/d\" " + lead + "#e-f ; #g/h\n" + lead + "#i-j");
  }
}

TEST(WildcardMatch, Cases) {
  struct {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.bean", "a.bean", true},
      {"*.bean", ".bean", true},
      {"*.bean", "a.bean.bak", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"A*", "a", false},
      {"*a*b*c", "xaybzc", true},
      {"*a*b*c", "xaybz", false},
      {"**", "abc", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.name);
    EXPECT_EQ(wildcard_match(c.pattern, c.name), c.match);
  }
}

TEST(WildcardMatch, ManyStarsStayFast) {
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "*a";
  pattern += "b";
  std::string name(4000, 'a');
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wildcard_match(pattern, name));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(Utf8, Validation) {
  EXPECT_TRUE(is_valid_utf8("plain ascii text that is long enough for chunks"));
  EXPECT_TRUE(is_valid_utf8("中文 €"));
  EXPECT_FALSE(is_valid_utf8("\xc0\x80"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("abc\xe4\xb8"));       // truncated
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
}

}  // namespace
}  // namespace ledger_core::engine::syntax
