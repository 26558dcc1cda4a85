/*
 * Checks what the built-in reader hands over from a ledger folder: snapshot collects the text of
 * main.bean and of the files its includes reach, and export_parsed returns such files together
 * with a model of their directives. The tests write the files first and then open a store over the
 * folder. Paths in the results are relative to the root, while an I/O error carries the full path.
 */
#include "ledger_core/engine/parsed_export.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ledger_fixture.h"

namespace ledger_core::engine::syntax {
namespace {

using namespace parsed;
using ::testing::ElementsAre;

class ParsedExportTest : public testing::LedgerFixture {};

TEST_F(ParsedExportTest, SnapshotHoldsTheExactTextOfEveryReachedFile) {
  write("main.bean", "2024-01-01 open Assets:Cash\r\n;no final line feed");
  // The text must come back byte for byte: the CR LF stays as it is and no line feed is added at
  // the end.
  auto files = snapshot(*store());
  ASSERT_TRUE(files.has_value()) << files.error().message();
  EXPECT_THAT(*files, ElementsAre(ParsedFile{
                          "main.bean", "2024-01-01 open Assets:Cash\r\n;no final line feed"}));

  // The pattern reaches two files, which are listed by name and not in the order they were written
  // here. The include of gone.bean finds nothing, which adds no entry and does not fail the
  // snapshot, so the total is three. The empty b.bean still gets its entry.
  write("main.bean", "include \"accounts/*.bean\"\ninclude \"gone.bean\"\n");
  write("accounts/b.bean", "");
  write("accounts/a.bean", "2024-01-01 open Assets:A\n");
  files = snapshot(*store());
  ASSERT_TRUE(files.has_value()) << files.error().message();
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[1].path, "accounts/a.bean");
  EXPECT_EQ((*files)[2].path, "accounts/b.bean");
}

TEST_F(ParsedExportTest, AFolderMatchedByAPatternFailsTheSnapshotAndTheExport) {
  write("main.bean", "include \"sub*\"\n");
  // `sub*` matches this folder, which cannot be read as a file. Unlike an include that finds
  // nothing, that is an I/O error and ends the whole snapshot.
  std::filesystem::create_directories(full("subdir"));
  auto s = store();
  auto files = snapshot(*s);
  ASSERT_FALSE(files.has_value());
  const auto* io = files.error().get_if<error::EngineError::Io>();
  ASSERT_NE(io, nullptr) << files.error().message();
  EXPECT_EQ(io->path, full("subdir"));
  EXPECT_FALSE(export_parsed(*s).has_value());
}

TEST_F(ParsedExportTest, ExportsTheSupportedDirectivesWithRelativeFiles) {
  write("main.bean",
        "include \"accounts/*.bean\"\n"                     // 1
        "include \"missing.bean\"\n"                        // 2
        "2024-01-01 price HOOL 10 USD\n"                    // 3
        "2024-01-02 * \"Shop\" \"Shares\"\n"                // 4
        "  Assets:Broker 2 HOOL {10 USD}\n"                 // 5
        "  Assets:Cash -20 USD @ 1 USD\n"                   // 6
        "  Assets:Other\n"                                  // 7
        "2024-01-03 balance Assets:Cash -20 USD\n"          // 8
        "2024-01-04 balance Assets:Cash -20.5 ~ 0.5 USD\n"  // 9
        "2024-01-05 pad Assets:Cash Equity:Adjustments\n"   // 10
        "2024-02-01 close Assets:Cash\n"                    // 11
        "2024-02-02 event \"x\" \"y\"\n");                  // 12
  write("accounts/cash.bean",
        "2024-01-01 open Assets:Cash USD,CNY\n"
        "  note: \"wallet\"\n"
        "  limit: 5\n");
  auto root = dir_.path();
  auto exported = export_parsed(*store());
  ASSERT_TRUE(exported.has_value()) << exported.error().message();
  const ParsedLedger& m = exported->ledger;
  EXPECT_EQ(m.api_version, 1u);
  // main.bean and accounts/cash.bean; the missing include shows up as a finding, not as a file.
  ASSERT_EQ(exported->files.size(), 2u);

  ASSERT_EQ(m.accounts.size(), 1u);
  // The metadata number 5 is carried as the text "5", since the model holds metadata values as
  // strings.
  EXPECT_EQ(m.accounts[0], (ParsedAccount{"Assets:Cash",
                                          {"USD", "CNY"},
                                          {{"limit", "5"}, {"note", "wallet"}},
                                          Date{2024, 1, 1},
                                          "accounts/cash.bean",
                                          1}));
  ASSERT_EQ(m.transactions.size(), 1u);
  const auto& tx = m.transactions[0];
  EXPECT_EQ(tx.description, "Shares");
  EXPECT_EQ(tx.line, 4u);
  ASSERT_EQ(tx.postings.size(), 3u);
  EXPECT_EQ(tx.postings[0].amount->value.to_string(), "2");
  EXPECT_EQ(tx.postings[1].amount->currency, "USD");
  // A posting without an amount stays without one: the export does not work out the balancing
  // value.
  EXPECT_FALSE(tx.postings[2].amount.has_value());
  ASSERT_EQ(m.balance_assertions.size(), 2u);
  EXPECT_FALSE(m.balance_assertions[0].tolerance.has_value());
  // In `-20.5 ~ 0.5 USD` the tolerance is split off, and the amount keeps its own value.
  EXPECT_EQ(m.balance_assertions[1].tolerance->to_string(), "0.5");
  EXPECT_EQ(m.balance_assertions[1].amount.value.to_string(), "-20.5");
  EXPECT_THAT(m.pads, ElementsAre(ParsedPad{Date{2024, 1, 5}, "Assets:Cash", "Equity:Adjustments",
                                            "main.bean", 10}));
  EXPECT_THAT(m.closes, ElementsAre(ParsedClose{"Assets:Cash", Date{2024, 2, 1}, "main.bean", 11}));

  // The loader's findings first, then one finding per posting with a cost or price; the price and
  // event directives leave nothing.
  ASSERT_EQ(m.diagnostics.size(), 3u);
  EXPECT_EQ(m.diagnostics[0].code, model::ErrorCode::IncludeNotFound);
  EXPECT_EQ(m.diagnostics[0].file, "main.bean");
  const ParsedDiagnostic cost{model::ErrorCode::UnsupportedDirective,
                              "cost and price are outside the supported subset", "main.bean", 4};
  EXPECT_EQ(m.diagnostics[1], cost);
  EXPECT_EQ(m.diagnostics[2], cost);
}

}  // namespace
}  // namespace ledger_core::engine::syntax
