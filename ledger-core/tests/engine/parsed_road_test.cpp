/*
 * Checks how a parsed model, which may come from another parser, is taken in and compared with the
 * folder it claims to describe. The fixture writes a small ledger, exports it with the built-in
 * reader and keeps the result as a good model; the tests then edit a copy, or build a model of
 * their own, and pass it to Engine::from_parsed_store or check_parsed. The two text counters
 * tested first stand for the limits behind many refusals: a position must lie within its file, and
 * the model may not have fewer closes than the text has close lines.
 */
#include "ledger_core/engine/parsed_road.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <variant>

#include "ledger_core/engine/engine.h"
#include "ledger_core/engine/parsed_export.h"
#include "ledger_fixture.h"

namespace ledger_core::engine {
namespace {

using namespace parsed;
using ::testing::ElementsAre;

// A final line feed ends a line and does not begin another, so "a" and "a\n" both have one line,
// and CR LF counts once. A close line starts in the first column with a valid date, then a
// separator, then the exact word `close`. The account after it is not looked at, so a close
// without one still counts.
TEST(ParsedRoadText, CountsLinesAndCloseLines) {
  struct {
    std::string text;
    std::uint64_t lines;
  } line_cases[] = {{"", 0}, {"a", 1}, {"a\n", 1}, {"a\nb", 2}, {"\n\n", 2}, {"a\r\nb\r\n", 2}};
  for (const auto& c : line_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(count_lines(c.text), c.lines);
  }

  struct {
    std::string text;
    std::size_t closes;
  } close_cases[] = {
      {"2024-01-01 close Assets:Cash", 1},
      {"2024-01-01 close Assets:Cash\r\n2024-02-01 close Assets:Bank\n", 2},
      {"2024-01-01\tclose\tAssets:Cash ; gone", 1},
      {"2024-01-01 close", 1},
      {"2024-01-01 close;x", 1},
      {"2024-01-01 close \"a;b\"", 1},
      {"2024-01-01\xE3\x80\x80"
       "close Assets:Cash",
       1},                                    // ideographic space separates
      {"2024-01-01 ; close Assets:Cash", 0},  // the comment begins before "close"
      {"; 2024-01-01 close Assets:Cash", 0},
      {"  2024-01-01 close Assets:Cash", 0},  // indented
      {"\xE3\x80\x80"
       "2024-01-01 close Assets:Cash",
       0},
      {"2024-13-01 close Assets:Cash", 0},
      {"2024-1-01 close Assets:Cash", 1},
      {"2024/01/01 close Assets:Cash", 1},
      {"2024-02-30 close Assets:Cash", 0},  // no such day: the reader refuses the line
      {"2024-01-01 Close Assets:Cash", 0},
      {"2024-01-01 closed Assets:Cash", 0},
      {"2024-01-01 open Assets:Cash\n  close: \"x\"\n", 0},
  };
  for (const auto& c : close_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(count_close_lines(c.text), c.closes);
  }
}

class ParsedRoadTest : public testing::LedgerFixture {
 protected:
  void SetUp() override {
    write("main.bean",
          "option \"title\" \"Test\"\n"                      // 1
          "include \"accounts/cash.bean\"\n"                 // 2
          "2024-01-01 open Equity:Adjustments\n"             // 3
          "\n"                                               // 4
          "2024-01-05 * \"Lunch\"\n"                         // 5
          "  Expenses:Food  12.30 CNY\n"                     // 6
          "  Assets:Cash\n"                                  // 7
          "2024-01-31 balance Assets:Cash -12.30 CNY\n"      // 8
          "2024-01-31 pad Assets:Cash Equity:Adjustments\n"  // 9
          "2024-02-01 close Expenses:Food");                 // 10, no final line feed
    write("accounts/cash.bean",
          "2024-01-01 open Assets:Cash CNY\n"
          "  note: \"wallet\"\n"
          "2024-01-01 open Expenses:Food\n"
          "2024-03-01 close Assets:Cash\n");
    // No include reaches this file, so it is not part of the export. It must exist in the folder
    // for the case that adds it to the snapshot by hand, or that case would stop at a missing
    // file.
    write("empty.bean", "");
    auto exported = syntax::export_parsed(*store());
    // A fatal failure in SetUp keeps the test body from running, so no test works on an empty
    // input_.
    ASSERT_TRUE(exported.has_value()) << exported.error().message();
    input_ = std::move(*exported);
  }

  // The unchanged export. Tests that alter a model do so on a copy, so it stays good for every
  // case within a test.
  parser::ParsedInput input_;
};

TEST_F(ParsedRoadTest, RefusesModelsThatDoNotFitTheFolderOrTheSnapshot) {
  const std::string root = dir_.path().string();
  using Edit = std::function<void(parser::ParsedInput&)>;
  struct {
    const char* name;
    Edit edit;
    std::string message;
  } cases[] = {
      {"version before paths",
       [](auto& in) {
         // Two faults at once: the answer must name the version, which shows that it is checked
         // before the paths.
         in.ledger.api_version = 2;
         in.files[0].path = "../x";
       },
       "parser failed: unsupported parsed model version: 2"},
      {"absolute", [](auto& in) { in.files[1].path = "/etc/passwd"; },
       "parser failed: invalid file path in parsed model: /etc/passwd"},
      {"parent", [](auto& in) { in.files[1].path = "accounts/../main.bean"; },
       "parser failed: invalid file path in parsed model: accounts/../main.bean"},
      {"parent with backslash", [](auto& in) { in.files[1].path = "..\\main.bean"; },
       "parser failed: invalid file path in parsed model: ..\\main.bean"},
      {"current folder", [](auto& in) { in.files[0].path = "./main.bean"; },
       "parser failed: invalid file path in parsed model: ./main.bean"},
      {"empty component", [](auto& in) { in.files[1].path = "accounts//cash.bean"; },
       "parser failed: invalid file path in parsed model: accounts//cash.bean"},
      {"empty", [](auto& in) { in.files[1].path = ""; },
       "parser failed: invalid file path in parsed model: "},
      {"twice", [](auto& in) { in.files.push_back(in.files[0]); },
       "parser failed: duplicate file in parsed model: main.bean"},
      {"missing in the folder",
       [](auto& in) {
         // The name is well formed, so the refusal comes from reading the folder and has the
         // wording of a read error without the "parser failed" start.
         in.files.push_back({"ghost.bean", "x\n"});
       },
       "cannot read " + root + "/ghost.bean: 文件不存在"},
      {"no main.bean", [](auto& in) { in.files.erase(in.files.begin()); },
       "parser failed: parsed files must include main.bean"},
      {"a close left out", [](auto& in) { in.ledger.closes.pop_back(); },
       "parser failed: 解析器未返回 close 指令（账本 2 条，模型 1 条）"},
      {"other spelling of a path",
       [](auto& in) { in.ledger.accounts[1].file = "accounts\\cash.bean"; },
       "parser failed: file not in parsed snapshot: accounts\\cash.bean"},
      {"line 0", [](auto& in) { in.ledger.transactions[0].line = 0; },
       "parser failed: line 0 out of bounds for main.bean"},
      {"past the end", [](auto& in) { in.ledger.pads[0].line = 11; },
       "parser failed: line 11 out of bounds for main.bean"},
      {"close past the end", [](auto& in) { in.ledger.closes[0].line = 5; },
       "parser failed: line 5 out of bounds for accounts/cash.bean"},
      {"finding without line in an empty file",
       [](auto& in) {
         in.files.push_back({"empty.bean", ""});
         in.ledger.diagnostics.push_back(
             {model::ErrorCode::ParseError, "m", "empty.bean", std::nullopt});
       },
       "parser failed: line 1 out of bounds for empty.bean"},
      {"finding in another file",
       [](auto& in) {
         in.ledger.diagnostics.push_back({model::ErrorCode::ParseError, "m", "other.bean", 1});
       },
       "parser failed: file not in parsed snapshot: other.bean"},
      {"account", [](auto& in) { in.ledger.accounts[0].account = "Assets:cash"; },
       "parser failed: invalid account in parsed model: Assets:cash"},
      {"posting account", [](auto& in) { in.ledger.transactions[0].postings[1].account = "Cash"; },
       "parser failed: invalid account in parsed model: Cash"},
      {"close account", [](auto& in) { in.ledger.closes[0].account = "Expenses::Food"; },
       "parser failed: invalid account in parsed model: Expenses::Food"},
      {"declared currency",
       [](auto& in) {
         // The first currency is valid, so the check has to go through the whole list to find the
         // second.
         in.ledger.accounts[1].currencies = {"CNY", "cny"};
       },
       "parser failed: invalid currency in parsed model: cny"},
      {"posting currency",
       [](auto& in) { in.ledger.transactions[0].postings[0].amount->currency = "1X"; },
       "parser failed: invalid currency in parsed model: 1X"},
      {"balance currency", [](auto& in) { in.ledger.balance_assertions[0].amount.currency = ""; },
       "parser failed: invalid currency in parsed model: "},
      {"metadata key", [](auto& in) { in.ledger.accounts[1].metadata["Note"] = "x"; },
       "parser failed: invalid metadata in parsed model: Note"},
      {"metadata value with a line feed",
       [](auto& in) { in.ledger.accounts[1].metadata["note"] = "a\n2024-01-01"; },
       "parser failed: invalid metadata in parsed model: note"},
      {"metadata value with a C1 control",
       [](auto& in) { in.ledger.accounts[1].metadata["note"] = "a\xC2\x85"; },
       "parser failed: invalid metadata in parsed model: note"},
      {"pad source", [](auto& in) { in.ledger.pads[0].source_account = "equity"; },
       "parser failed: invalid pad account in parsed model"},
  };
  // The edits change the model and not the folder, so one store serves all the cases.
  auto s = store();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row, so that no edit carries over into the next.
    parser::ParsedInput in = input_;
    c.edit(in);
    auto r = Engine::from_parsed_store(*s, in.files, in.ledger);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST_F(ParsedRoadTest, ARootThatIsNoFolderIsRefusedFirst) {
  // A store can be created over a plain file, so the refusal has to come from from_parsed_store.
  // The model passed in is the unchanged one, which leaves the root as the only thing wrong.
  auto file_store = store::LocalStore::create(full("main.bean"));
  ASSERT_TRUE(file_store.has_value());
  auto r = Engine::from_parsed_store(**file_store, input_.files, input_.ledger);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "parser failed: ledger root is not a directory: " + full("main.bean").string());
}

TEST_F(ParsedRoadTest, NamesStartingWithADotAreNamesNotFolders) {
  // The built-in reader may include such a file; its own model must pass the checks.
  write("accounts/.hidden.bean", "2024-01-01 open Assets:Hidden\n");
  auto s = store();
  parser::ParsedInput in = input_;
  // main.bean does not include this file, so it is added by hand, once to the snapshot and once as
  // an account; an account whose file is not in the snapshot would be refused.
  in.files.push_back({"accounts/.hidden.bean", "2024-01-01 open Assets:Hidden\n"});
  in.ledger.accounts.push_back(
      {"Assets:Hidden", {}, {}, Date{2024, 1, 1}, "accounts/.hidden.bean", 1});
  auto r = Engine::from_parsed_store(*s, in.files, in.ledger);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->account_file("Assets:Hidden"), full("accounts/.hidden.bean"));
}

TEST_F(ParsedRoadTest, ANameWithAColonIsANameNotADrive) {
  // The built-in reader includes such a file; its own model must pass the checks too.
  write("main.bean", "include \"c:x.bean\"\n");
  write("c:x.bean", "2024-01-01 open Assets:Cash\n");
  auto s = store();
  // main.bean was just overwritten and input_ describes the old text, so this test needs an export
  // of its own.
  auto exported = syntax::export_parsed(*s);
  ASSERT_TRUE(exported.has_value()) << exported.error().message();
  auto r = Engine::from_parsed_store(*s, exported->files, exported->ledger);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->account_file("Assets:Cash"), full("c:x.bean"));
}

TEST_F(ParsedRoadTest, MoreClosesThanCloseLinesPass) {
  auto s = store();
  parser::ParsedInput in = input_;
  in.ledger.closes.push_back({"Equity:Adjustments", Date{2024, 5, 1}, "main.bean", 4});
  auto r = Engine::from_parsed_store(*s, in.files, in.ledger);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->close_date("Equity:Adjustments"), (Date{2024, 5, 1}));
}

TEST_F(ParsedRoadTest, EveryCloseTheReaderReadsIsCounted) {
  // Dates in any form the journal reader takes; a model that drops such a close is refused.
  for (const char* close : {"2024/03/01 close Assets:Other", "2024-3-1 close Assets:Other"}) {
    SCOPED_TRACE(close);
    write("other.bean", std::string("2024-01-01 open Assets:Other\n") + close + "\n");
    // Replacing main.bean drops the include of accounts/cash.bean and its own close, so the line
    // under test is the only close in the ledger.
    write("main.bean", "include \"other.bean\"\n");
    auto s = store();
    auto exported = syntax::export_parsed(*s);
    ASSERT_TRUE(exported.has_value()) << exported.error().message();
    ASSERT_EQ(exported->ledger.closes.size(), 1u);
    // The untouched export must pass first; only then does the refusal below prove that the
    // dropped close is the cause.
    ASSERT_TRUE(Engine::from_parsed_store(*s, exported->files, exported->ledger).has_value());
    exported->ledger.closes.clear();
    auto r = Engine::from_parsed_store(*s, exported->files, exported->ledger);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "parser failed: 解析器未返回 close 指令（账本 1 条，模型 0 条）");
  }
}

TEST_F(ParsedRoadTest, OrdersDirectivesByFileThenLineAndKeepsPositionsAsGiven) {
  auto s = store();
  ParsedLedger m;
  m.transactions.push_back({Date{2024, 1, 9}, "late", {}, "main.bean", 7});
  m.accounts.push_back({"Assets:Cash", {}, {}, Date{2024, 1, 1}, "accounts/cash.bean", 3});
  m.transactions.push_back({Date{2024, 1, 2}, "same line", {}, "main.bean", 3});
  m.accounts.push_back({"Assets:Bank", {}, {}, Date{2024, 1, 1}, "main.bean", 3});
  m.pads.push_back({Date{2024, 1, 3}, "Assets:Cash", "Equity:Adjustments", "main.bean", 1});
  m.closes.push_back({"Assets:Bank", Date{2024, 2, 1}, "main.bean", 10});
  // Two closes are needed here as well, since the snapshot is the fixture's and has two close
  // lines.
  m.closes.push_back({"Assets:Cash", Date{2024, 2, 1}, "accounts/cash.bean", 4});
  m.diagnostics.push_back(
      {model::ErrorCode::UnusedPad, "from the parser", "accounts/cash.bean", std::nullopt});
  // Calls the check itself instead of building an engine, because the merged list of directives is
  // what the test has to see.
  auto road = check_parsed(*s, input_.files, m);
  ASSERT_TRUE(road.has_value()) << road.error().message();

  std::vector<std::string> seen;
  for (const auto& d : road->directives) {
    // A directive holds its file as an index into road->files, and the kind of its content is the
    // index of the variant, explained below.
    seen.push_back(road->files.at(d.file).lexically_relative(dir_.path()).string() + ":" +
                   std::to_string(d.line) + " " + std::to_string(d.content.index()));
  }
  // 0 open, 1 close, 2 transaction, 4 pad
  EXPECT_THAT(seen,
              ElementsAre("main.bean:1 4", "main.bean:3 0", "main.bean:3 2", "main.bean:7 2",
                          "main.bean:10 1", "accounts/cash.bean:3 0", "accounts/cash.bean:4 1"));
  EXPECT_THAT(road->files, ElementsAre(full("main.bean"), full("accounts/cash.bean")));
  ASSERT_EQ(road->diagnostics.size(), 1u);
  EXPECT_EQ(road->diagnostics[0].file, full("accounts/cash.bean"));
  // The missing line is treated as 1 for the bounds check only; the finding is passed on without a
  // line.
  EXPECT_FALSE(road->diagnostics[0].line.has_value());
}

}  // namespace
}  // namespace ledger_core::engine
