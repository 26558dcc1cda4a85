/*
 * Checks which scopes a CommandContext allows: Ui passes whatever its list holds, the other
 * principals tried here need the scope listed.
 */
#include "ledger_commands/context.h"

#include <gtest/gtest.h>

namespace ledger_commands::context {
namespace {

using descriptor::Scope;
// Kept in the order in which CommandContext::ui() lists them, since the first test compares the
// two as vectors.
const Scope kAll[] = {Scope::LedgerRead, Scope::LedgerWrite, Scope::LedgerCalibrate, Scope::FileWrite,
                      Scope::PluginManage};

TEST(CommandContext, UiAllowsEverythingEvenWithoutScopes) {
  auto ui = CommandContext::ui();
  EXPECT_EQ(ui.scopes, std::vector<Scope>(std::begin(kAll), std::end(kAll)));
  // With the list emptied, a yes can only come from the principal, not from the scopes that ui()
  // filled in.
  ui.scopes.clear();
  for (auto s : kAll) EXPECT_TRUE(ui.allows(s));
}

TEST(CommandContext, OtherPrincipalsNeedTheScope) {
  CommandContext plugin{{}, Principal::Plugin};
  for (auto s : kAll) EXPECT_FALSE(plugin.allows(s));
  auto cli = CommandContext::read_only(Principal::Cli);
  EXPECT_TRUE(cli.allows(Scope::LedgerRead));
  for (auto s : {Scope::LedgerWrite, Scope::LedgerCalibrate, Scope::FileWrite, Scope::PluginManage}) {
    EXPECT_FALSE(cli.allows(s));
  }
  // A scope listed twice grants that scope and nothing more.
  CommandContext twice{{Scope::LedgerWrite, Scope::LedgerWrite}, Principal::Service};
  EXPECT_TRUE(twice.allows(Scope::LedgerWrite));
  EXPECT_FALSE(twice.allows(Scope::LedgerRead));
}

TEST(CommandContext, PrincipalTexts) {
  EXPECT_EQ(to_string(Principal::Ui), "ui");
  EXPECT_EQ(to_string(Principal::Plugin), "plugin");
  EXPECT_EQ(to_string(Principal::Cli), "cli");
  EXPECT_EQ(to_string(Principal::Mcp), "mcp");
  EXPECT_EQ(to_string(Principal::Service), "service");
}

}  // namespace
}  // namespace ledger_commands::context
