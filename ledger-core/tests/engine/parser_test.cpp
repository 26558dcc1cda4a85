/*
 * Checks how load_engine chooses between a parser it is given and the built-in reading of the
 * ledger. Fake parsers return an exported model, a damaged one, an error or an exception. Each
 * result is then compared with Engine::load_store or with exact finding texts. A parser whose
 * result is refused costs one extra finding as long as the built-in reading works; when that fails
 * too, the load ends in ReadUnavailable. The JSON test also sends the model through text and back,
 * so that the reader of the wire form is held to the same answers.
 */
#include "ledger_core/engine/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "../support/same_model.h"
#include "ledger_core/engine/parsed_export.h"
#include "ledger_core/engine/parsed_json.h"
#include "ledger_core/json/reader.h"
#include "ledger_fixture.h"

namespace ledger_core::engine::parser {
namespace {

using namespace parsed;
using ::testing::ElementsAre;

using ParseFn = std::function<Result<ParsedInput, EngineError>(const store::Store&)>;

// Stands in for a parser with a plain function. The path argument is dropped, so a test can steer
// the result only through the store or through what the function captures.
class FakeParser final : public Parser {
 public:
  explicit FakeParser(ParseFn fn) : fn_(std::move(fn)) {}
  Result<ParsedInput, EngineError> parse(const store::Store& store,
                                         const std::filesystem::path&) override {
    return fn_(store);
  }

 private:
  ParseFn fn_;
};

// The built-in export, changed by `edit`: a parser whose model is wrong in a chosen way.
std::shared_ptr<Parser> exporting(std::function<void(ParsedInput&)> edit) {
  // The edit is captured by value, because the parser outlives this call and may be asked to parse
  // more than once.
  return std::make_shared<FakeParser>(
      [edit](const store::Store& s) -> Result<ParsedInput, EngineError> {
        auto in = syntax::export_parsed(s);
        // A failed export goes out unedited, so an edit can count on a model being there, though
        // not on its lists having entries.
        if (in) edit(*in);
        return in;
      });
}

std::shared_ptr<Parser> failing(EngineError error) {
  return std::make_shared<FakeParser>(
      [error](const store::Store&) -> Result<ParsedInput, EngineError> {
        return make_unexpected(error);
      });
}

// What a parser plugin would send: the model in its JSON form (the system itself never writes one).
nlohmann::json to_wire(const ParsedLedger& m) {
  // Amounts travel as decimal text, not as JSON numbers, so 10000.00 keeps its two decimals and no
  // rounding through a double can creep in.
  auto amount = [](const model::AmountView& a) {
    return nlohmann::json{{"value", a.value.to_string()}, {"currency", a.currency}};
  };
  nlohmann::json out = {{"apiVersion", m.api_version}};
  auto& accounts = out["accounts"] = nlohmann::json::array();
  for (const auto& a : m.accounts) {
    // A braced list of pairs that each begin with a string becomes a JSON object, so each push
    // adds one object to the array.
    accounts.push_back({{"account", a.account},
                        {"currencies", a.currencies},
                        {"metadata", a.metadata},
                        {"date", a.date.to_string()},
                        {"file", a.file},
                        {"line", a.line}});
  }
  auto& transactions = out["transactions"] = nlohmann::json::array();
  for (const auto& t : m.transactions) {
    nlohmann::json postings = nlohmann::json::array();
    for (const auto& p : t.postings) {
      nlohmann::json posting = {{"account", p.account}};
      // An amount left for the ledger to work out has no key at all, unlike a missing tolerance
      // below, which is sent as null. The JSON round trip uses both forms.
      if (p.amount) posting["amount"] = amount(*p.amount);
      postings.push_back(posting);
    }
    transactions.push_back({{"date", t.date.to_string()},
                            {"description", t.description},
                            {"postings", postings},
                            {"file", t.file},
                            {"line", t.line}});
  }
  auto& balances = out["balanceAssertions"] = nlohmann::json::array();
  for (const auto& b : m.balance_assertions) {
    balances.push_back(
        {{"date", b.date.to_string()},
         {"account", b.account},
         {"amount", amount(b.amount)},
         {"tolerance", b.tolerance ? nlohmann::json(b.tolerance->to_string()) : nlohmann::json()},
         {"file", b.file},
         {"line", b.line}});
  }
  auto& pads = out["pads"] = nlohmann::json::array();
  for (const auto& p : m.pads) {
    pads.push_back({{"date", p.date.to_string()},
                    {"account", p.account},
                    {"sourceAccount", p.source_account},
                    {"file", p.file},
                    {"line", p.line}});
  }
  auto& diagnostics = out["diagnostics"] = nlohmann::json::array();
  for (const auto& d : m.diagnostics) {
    nlohmann::json j = {{"code", std::string(d.code.to_string())}, {"message", d.message}};
    // File and line are optional in a finding, and a key is written only for what is there. A
    // missing include, for one, has a file but no line.
    if (d.file) j["file"] = *d.file;
    if (d.line) j["line"] = *d.line;
    diagnostics.push_back(j);
  }
  auto& closes = out["closes"] = nlohmann::json::array();
  for (const auto& c : m.closes) {
    closes.push_back(
        {{"account", c.account}, {"date", c.date.to_string()}, {"file", c.file}, {"line", c.line}});
  }
  return out;
}

using testing::expect_same_model;

class LoadEngineTest : public testing::LedgerFixture {
 protected:
  // Findings as text in their order, such as "balance_failed@accounts/cash.bean:5 ...". The
  // position is left out where a finding has none.
  std::vector<std::string> diags(const Engine& e) const { return describe(e.diagnostics()); }

  // A ledger in the system's own layout, with findings of the loader, of costs and of the analysis.
  void write_ledger_with_findings() {
    write("main.bean",
          "include \"accounts/*.bean\"\ninclude \"transfers.bean\"\ninclude \"gone.bean\"\n");
    write("accounts/cash.bean",
          "2024-01-01 open Assets:Cash USD\n"
          "2024-01-02 * \"Shares\"\n"
          "  Assets:Cash -20 USD @ 1 USD\n"
          "  Equity:Opening-Balances\n"
          "2024-01-10 balance Assets:Cash 5 USD\n");
    write("accounts/equity.bean", "2024-01-01 open Equity:Opening-Balances\n");
    write("transfers.bean", "");
  }
};

TEST_F(LoadEngineTest, WithoutAParserTheBuiltInRoadAnswers) {
  // Has to run before anything is written: the folder must still lack a main.bean.
  auto missing = load_engine(*store(), nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "no main.bean found in " + dir_.path().string());

  write_ledger_with_findings();
  auto s = store();
  auto viaLoad = load_engine(*s, nullptr);
  auto builtIn = Engine::load_store(*s);
  ASSERT_TRUE(viaLoad.has_value());
  ASSERT_TRUE(builtIn.has_value());
  expect_same_model(viaLoad->model(), builtIn->model());
  EXPECT_EQ(viaLoad->diagnostics(), builtIn->diagnostics());
  // The built-in road marks where the priced transaction leaves the supported subset. The fallback
  // in the next test has no such mark.
  EXPECT_TRUE(viaLoad->model().unsupported_at.has_value());
}

TEST_F(LoadEngineTest, ARefusedModelFallsBackWithTheFindingAfterTheExportedOnes) {
  write_ledger_with_findings();
  // Only the version is changed, so the refusal can come from nothing else in the model.
  auto e = load_engine(*store(), exporting([](ParsedInput& in) { in.ledger.api_version = 2; }));
  ASSERT_TRUE(e.has_value()) << e.error().message();
  // ElementsAre checks the order too: first the findings that come with the export, then the
  // parser's failure, then the balance that fails when the model is analysed.
  EXPECT_THAT(
      diags(*e),
      ElementsAre(
          "include_not_found@main.bean include not found: gone.bean",
          "unsupported_directive@accounts/cash.bean:2 cost and price are outside the supported "
          "subset",
          "parser_failed 插件解析器失败，已回退默认解析器：parser failed: unsupported parsed model "
          "version: 2",
          "balance_failed@accounts/cash.bean:5 balance failed for Assets:Cash: expected 5 USD, "
          "accumulated -20 USD"));
  // The export carries a cost only as a finding, so the fallback's projection counts as complete.
  EXPECT_FALSE(e->model().unsupported_at.has_value());
}

TEST_F(LoadEngineTest, TheFallbackFindingCarriesTheWholeTextOfThePluginsFailure) {
  write("main.bean", "2024-01-01 open Assets:Cash\n");
  const std::string root = dir_.path().string();
  struct {
    const char* name;
    std::shared_ptr<Parser> parser;
    std::string finding;
  } cases[] = {
      {"parser error", failing(EngineError::ParserFailed{"UI 已断开，插件解析器不可用"}),
       "parser failed: UI 已断开，插件解析器不可用"},
      {"position", exporting([](ParsedInput& in) { in.ledger.accounts[0].line = 2; }),
       "parser failed: line 2 out of bounds for main.bean"},
      {"snapshot file missing", exporting([](ParsedInput& in) {
         // Names a file that the folder does not have. The failure is then a read error, whose
         // text stands in the finding without the "parser failed:" prefix.
         in.files.push_back({"ghost.bean", ""});
       }),
       "cannot read " + root + "/ghost.bean: 文件不存在"},
      {"thrown",
       std::make_shared<FakeParser>([](const store::Store&) -> Result<ParsedInput, EngineError> {
         // An exception must not leave load_engine. Its text ends up in the same kind of finding
         // as a returned error.
         throw std::runtime_error("boom");
       }),
       "parser failed: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = load_engine(*store(), c.parser);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    EXPECT_THAT(diags(*e),
                ElementsAre("parser_failed 插件解析器失败，已回退默认解析器：" + c.finding));
    // The account can be found although the parser's result was refused, so the answer comes from
    // the built-in reading.
    EXPECT_TRUE(e->account_exists("Assets:Cash"));
  }
}

TEST_F(LoadEngineTest, WhenTheBuiltInReadingFailsTooTheReadIsUnavailable) {
  const std::string root = dir_.path().string();
  const std::string plugin = "插件解析器失败：parser failed: unsupported parsed model version: 2";
  // The three ways the second reading can fail. A syntax error alone would leave a partly read
  // ledger with a parse_error finding, but as a fallback it is refused rather than answered from.
  // The last case has a real tab inside a metadata value, which the check of the built-in model
  // turns down.
  struct {
    const char* name;
    std::string main;  // empty: no main.bean
    std::string message;
  } cases[] = {
      {"no main.bean", "", plugin + "；默认解析器也无法读取：no main.bean found in " + root},
      {"syntax error", "2024-01-01 open Assets:Cash\n2024-01-02 opn Assets:Bank\n",
       plugin + "；默认解析器存在 parse_error"},
      {"built-in model refused", "2024-01-01 open Assets:Cash\n  note: \"a\tb\"\n",
       plugin + "；默认解析器也无法读取：parser failed: invalid metadata in parsed model: note"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file of the case before. Removing a file that does not exist is no error, which
    // the first case relies on.
    std::filesystem::remove(full("main.bean"));
    if (!c.main.empty()) write("main.bean", c.main);
    // Built by hand instead of with exporting: without a main.bean there is nothing to export, and
    // that error would take the place of the version refusal that the message expects.
    ParsedInput version2;
    version2.ledger.api_version = 2;
    auto e = load_engine(*store(), std::make_shared<FakeParser>([version2](const store::Store&) {
      return Result<ParsedInput, EngineError>(version2);
    }));
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().kind(), EngineError::Kind::ReadUnavailable);
    EXPECT_EQ(e.error().code(), model::ErrorCode::ReadUnavailable);
    EXPECT_EQ(e.error().message(), "ledger read unavailable: " + c.message);
  }
}

TEST_F(LoadEngineTest, AModelSentThroughJsonAnswersLikeTheBuiltInRoad) {
  write("main.bean", "include \"accounts/*.bean\"\ninclude \"transfers.bean\"\n");
  write("accounts/adjustments.bean", "2020-01-01 open Equity:Adjustments\n");
  write("accounts/opening-balances.bean", "2020-01-01 open Equity:Opening-Balances\n");
  // The entries before 31 January add up to 10000.00 - 250.00 = 9750.00, so the 9000.00 asserted
  // there does not hold. The card payment brings the sum to 9000.00, which leaves the pad 500.00
  // to take away to reach 8500.00. The last balance is then 100 off, far beyond its tolerance of
  // 0.5.
  write("accounts/checking.bean",
        "2023-12-31 open Assets:Checking CNY\n"
        "  bank: \"Harbour Savings\"\n"
        "  number: 42\n"
        "2024-01-01 * \"Opening balance\"\n"
        "  Assets:Checking 10000.00 CNY\n"
        "  Equity:Opening-Balances\n"
        "2024-01-31 balance Assets:Checking 9000.00 CNY\n"
        "2024-02-28 pad Assets:Checking Equity:Adjustments\n"
        "2024-03-01 balance Assets:Checking 8500.00 CNY\n"
        "2024-04-01 balance Assets:Checking 8400 ~ 0.5 CNY\n");
  // Two currencies in one account, a transaction that is 1 CNY short (-10 + 9), and a close after
  // the last posting.
  write("accounts/card.bean",
        "2024-01-01 open Liabilities:Card CNY,USD\n"
        "2024-02-10 * \"Hotel\" \"Two nights\"\n"
        "  Liabilities:Card -120.50 USD\n"
        "  Expenses:Travel 120.50 USD\n"
        "2024-02-11 * \"Unbalanced\"\n"
        "  Liabilities:Card -10 CNY\n"
        "  Expenses:Travel 9 CNY\n"
        "2024-06-30 close Liabilities:Card\n");
  write("accounts/travel.bean", "2024-01-01 open Expenses:Travel\n");
  // This pad has no balance after it to fill up to.
  write("accounts/food.bean",
        "2024-01-01 open Expenses:Food CNY\n2024-05-01 pad Expenses:Food Equity:Adjustments\n");
  write("transfers.bean",
        "2024-01-15 * \"Groceries\"\n"
        "  Expenses:Food 250.00 CNY\n"
        "  Assets:Checking\n"
        "2024-02-01 * \"Card payment\"\n"
        "  Liabilities:Card 750.00 CNY\n"
        "  Assets:Checking -750.00 CNY\n");

  auto s = store();
  auto builtIn = Engine::load_store(*s);
  ASSERT_TRUE(builtIn.has_value()) << builtIn.error().message();
  ASSERT_FALSE(builtIn->diagnostics().empty());  // the ledger has findings worth comparing

  auto sent =
      std::make_shared<FakeParser>([](const store::Store& st) -> Result<ParsedInput, EngineError> {
        auto exported = syntax::export_parsed(st);
        if (!exported) return make_unexpected(exported.error());
        // Goes through text and the system's own JSON reader, so the dump and the parse are tested
        // along with the model's reading.
        auto value = json::parse(to_wire(exported->ledger).dump());
        if (!value) return make_unexpected(EngineError::ParserFailed{value.error().message});
        auto ledger = read_parsed_ledger(*value);
        if (!ledger) return make_unexpected(EngineError::ParserFailed{ledger.error().message});
        // The wire form holds only the ledger, so the file list is taken from the export directly.
        return ParsedInput{exported->files, std::move(*ledger)};
      });
  auto parsed = load_engine(*s, sent);
  // Success alone does not show that the JSON was accepted, since a refused model falls back and
  // still gives an engine. The comparison of findings below settles it: a fallback would add a
  // parser_failed entry.
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();

  EXPECT_EQ(parsed->files(), builtIn->files());
  EXPECT_EQ(diags(*parsed), diags(*builtIn));
  expect_same_model(parsed->model(), builtIn->model());
  EXPECT_EQ(parsed->accounts(), builtIn->accounts());
  for (const char* account :
       {"Assets:Checking", "Liabilities:Card", "Expenses:Food", "Equity:Adjustments"}) {
    SCOPED_TRACE(account);
    auto a = parsed->entries(account);
    auto b = builtIn->entries(account);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(*a, *b);
    for (const char* currency : {"CNY", "USD"}) {
      // The day of the first failed balance, the day of the padded one, and a day after the last
      // entry.
      for (Date day : {Date{2024, 1, 31}, Date{2024, 3, 1}, Date{2024, 12, 31}}) {
        auto x = parsed->balance(account, day, currency);
        auto y = builtIn->balance(account, day, currency);
        // An account and currency may have no balance, but then on both sides. This also makes it
        // sound to read y whenever x is there.
        ASSERT_EQ(x.has_value(), y.has_value());
        if (x) {
          // Compared as text, so that a lost trailing zero, 9000 for 9000.00, counts as a
          // difference.
          EXPECT_EQ(x->value.to_string(), y->value.to_string());
        }
      }
    }
  }
}

TEST_F(LoadEngineTest, DefaultParserHandsOutTheExport) {
  write("main.bean", "2024-01-01 open Assets:Cash\n");
  auto s = store();
  DefaultParser parser;
  // The path names no folder of this test, so an equal result shows that the parser reads through
  // the store alone.
  auto parsed = parser.parse(*s, "/ignored");
  auto exported = syntax::export_parsed(*s);
  ASSERT_TRUE(parsed.has_value() && exported.has_value());
  EXPECT_EQ(*parsed, *exported);
  // A snapshot taken on its own must list the same files as the export.
  auto files = snapshot(*s);
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(*files, exported->files);
}

}  // namespace
}  // namespace ledger_core::engine::parser
