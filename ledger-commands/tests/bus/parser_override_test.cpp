#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bus_fixture.h"
#include "ledger_core/engine/parser.h"

namespace ledger_commands::bus {
namespace {

using testing::BusTest;
using testing::outcome;

// A replacement parser that always fails, so every load falls back to the built-in reader with a
// "parser_failed" finding; it counts how often it was asked.
class FailingParser final : public ledger_core::engine::parser::Parser {
 public:
  ledger_core::Result<ledger_core::engine::parser::ParsedInput,
                      ledger_core::engine::error::EngineError>
  parse(const ledger_core::store::Store&, const std::filesystem::path&) override {
    ++calls;
    return ledger_core::make_unexpected(
        ledger_core::engine::error::EngineError::ParserFailed{"broken"});
  }
  int calls = 0;
};

bool has_parser_failure(const CommandResponse& response) {
  for (const auto& d : response.diagnostics) {
    if (d.code == "parser_failed") return true;
  }
  return false;
}

TEST_F(BusTest, AParserSetWithoutALedgerIsUsedByTheNextLoad) {
  write_small_ledger();
  auto parser = std::make_shared<FailingParser>();
  bus_.set_parser(parser);
  EXPECT_FALSE(bus_.parser_changed());
  auto loaded = load();
  ASSERT_TRUE(loaded.ok) << outcome(loaded);
  EXPECT_EQ(parser->calls, 1);
  EXPECT_TRUE(has_parser_failure(loaded));
}

TEST_F(BusTest, AParserChangeIsAppliedByTheNextCommandOtherThanLoad) {
  write_small_ledger();
  ASSERT_EQ(outcome(load()), "ok");

  auto parser = std::make_shared<FailingParser>();
  bus_.set_parser(parser);
  EXPECT_TRUE(bus_.parser_changed());
  EXPECT_EQ(parser->calls, 0);
  EXPECT_EQ(outcome(run("core.Accounts")), "command_not_found: 未知命令：core.Accounts");
  EXPECT_EQ(parser->calls, 1);
  EXPECT_FALSE(bus_.parser_changed());
  EXPECT_TRUE(has_parser_failure(run("core.diagnostics")));

  // "core.load" loads with the override itself instead of applying the change first.
  auto other = std::make_shared<FailingParser>();
  bus_.set_parser(other);
  ASSERT_EQ(outcome(load()), "ok");
  EXPECT_EQ(other->calls, 1);
  EXPECT_FALSE(bus_.parser_changed());

  // The watcher's call applies a pending change too.
  bus_.set_parser(nullptr);
  auto changed = bus_.reload_if_externally_changed();
  ASSERT_TRUE(changed);
  EXPECT_FALSE(bus_.parser_changed());
  EXPECT_FALSE(has_parser_failure(run("core.diagnostics")));
}

}  // namespace
}  // namespace ledger_commands::bus
