/*
 * Checks which plugin commands and parsers the registry accepts, who owns them and who sees them.
 * Entries belong to a connection number together with a plugin id, and this pair decides what a
 * new registration replaces and what unregistering removes. Commands are registered as a list in
 * which each one is accepted or refused on its own, and visible_to then filters them by caller.
 * Parsers are registered one at a time, with a different rule when two connections want the same
 * id.
 */
#include "ostrel/plugin/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ledger_core/json/writer.h"

namespace ostrel::plugin {
namespace {

using ledger_commands::context::CommandContext;
using ledger_commands::context::Principal;
using ledger_commands::descriptor::CommandDescriptor;
using ledger_commands::descriptor::Platform;
using ledger_commands::descriptor::Scope;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The smallest descriptor the registry accepts, so a test changes just the field it is about. It
// sets neither platforms nor scopes.
CommandDescriptor command(std::string id) {
  CommandDescriptor d;
  d.id = std::move(id);
  d.title = "Sync";
  d.version = 1;
  return d;
}

// Keeps the order of the input, so the ElementsAre checks on its result also fix the order in
// which visible_to lists commands.
std::vector<std::string> ids(const std::vector<CommandDescriptor>& descriptors) {
  std::vector<std::string> out;
  for (const auto& d : descriptors) out.push_back(d.id);
  return out;
}

TEST(PluginRegistry, BankExampleAnswersByteForByte) {
  // One call holds a good id, one without the plugin's prefix, one with nothing after the prefix
  // and a repeat of the first. The bad ones do not undo the good one, and the errors follow the
  // order of the list.
  PluginRegistry registry;
  auto outcome = registry.register_commands(1, "bank",
                                            {command("plugin.bank.sync"), command("bank.sync"),
                                             command("plugin.bank."), command("plugin.bank.sync")});
  EXPECT_EQ(ledger_core::json::to_text(outcome.to_value()),
            R"({"errors":["命令 id 必须以 plugin.bank. 开头：bank.sync",)"
            R"("非法插件命令 id：plugin.bank.","命令 id 已被占用：plugin.bank.sync"],)"
            R"("registered":["plugin.bank.sync"]})");
  ASSERT_NE(registry.find("plugin.bank.sync"), nullptr);
  EXPECT_THAT(registry.find("plugin.bank.sync")->descriptor.platforms,
              ElementsAre(Platform::Desktop, Platform::Mobile));
}

TEST(PluginRegistry, RefusesEachBadCommandWithItsText) {
  auto with = [](std::string id, auto edit) {
    CommandDescriptor d = command(std::move(id));
    edit(d);
    return d;
  };
  // "plugin.p." has 9 characters, so 119 more make 128, the longest id accepted; the case with "y"
  // added has 129 and is refused.
  const std::string id128 = "plugin.p." + std::string(128 - 9, 'x');
  struct Case {
    CommandDescriptor descriptor;
    std::string error;  // empty: accepted
  } cases[] = {
      {with("plugin.p.a", [](auto& d) { d.title = "   "; }), "插件命令缺少标题：plugin.p.a"},
      {with("plugin.p.b", [](auto& d) { d.version = 0; }), "插件命令版本不合法：plugin.p.b"},
      {with("plugin.p.c", [](auto& d) { d.platforms = {Platform::Server}; }),
       "插件命令未声明桌面平台：plugin.p.c"},
      {with("plugin.p.d",
            [](auto& d) {
              d.platforms = {Platform::Mobile, Platform::Desktop};
            }),
       ""},
      {with("plugin.p.e/f", [](auto&) {}), "非法插件命令 id：plugin.p.e/f"},
      {with(id128, [](auto&) {}), ""},
      {with(id128 + "y", [](auto&) {}), "非法插件命令 id：" + id128 + "y"},
      {with("plugin.q.a", [](auto&) {}), "命令 id 必须以 plugin.p. 开头：plugin.q.a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.descriptor.id);
    // A new registry for each case, so no result depends on what an earlier case registered.
    PluginRegistry registry;
    auto outcome = registry.register_commands(7, "p", {c.descriptor});
    if (c.error.empty()) {
      EXPECT_THAT(outcome.registered, ElementsAre(c.descriptor.id));
      EXPECT_THAT(outcome.errors, IsEmpty());
    } else {
      EXPECT_THAT(outcome.errors, ElementsAre(c.error));
      EXPECT_THAT(outcome.registered, IsEmpty());
    }
  }
}

TEST(PluginRegistry, OwnersDecideWhatIsReplacedAndRemoved) {
  PluginRegistry registry;
  registry.register_commands(1, "p", {command("plugin.p.a"), command("plugin.p.b")});
  registry.register_commands(1, "q", {command("plugin.q.a")});

  // A bad plugin id changes nothing at all.
  auto bad = registry.register_commands(1, std::string(65, 'p'), {});
  // For a valid plugin id an empty list would clear its commands, so the id has to be checked
  // before anything is removed.
  EXPECT_THAT(bad.errors, ElementsAre("非法插件 id：" + std::string(65, 'p')));
  EXPECT_THAT(ids(registry.visible_to(CommandContext::ui())),
              ElementsAre("plugin.p.a", "plugin.p.b", "plugin.q.a"));

  // Another connection of the same plugin adds beside and collides on equal ids.
  auto second = registry.register_commands(2, "p", {command("plugin.p.a"), command("plugin.p.c")});
  // Connection 1 holds plugin.p.a and keeps it. Only the colliding command is refused, while
  // plugin.p.c from the same list is taken.
  EXPECT_THAT(second.errors, ElementsAre("命令 id 已被占用：plugin.p.a"));
  EXPECT_THAT(second.registered, ElementsAre("plugin.p.c"));

  // An empty list clears this connection's commands of the plugin only.
  auto cleared = registry.register_commands(1, "p", {});
  EXPECT_EQ(ledger_core::json::to_text(cleared.to_value()), R"({"errors":[],"registered":[]})");
  EXPECT_THAT(ids(registry.visible_to(CommandContext::ui())),
              ElementsAre("plugin.p.c", "plugin.q.a"));

  // Only plugin.q.a goes here. The next call finds nothing left for its pair, as the empty list
  // has already cleared it, and does no harm.
  registry.unregister(1, "q");
  registry.unregister(1, "p");  // entries of connection 2 stay
  EXPECT_THAT(ids(registry.visible_to(CommandContext::ui())), ElementsAre("plugin.p.c"));
  registry.clear();
  EXPECT_THAT(registry.visible_to(CommandContext::ui()), IsEmpty());
}

TEST(PluginRegistry, VisibilityFollowsTheCallersScopes) {
  PluginRegistry registry;
  CommandDescriptor write = command("plugin.p.write");
  write.scopes = {Scope::LedgerRead, Scope::LedgerWrite};
  CommandDescriptor read = command("plugin.p.read");
  read.scopes = {Scope::LedgerRead};
  registry.register_commands(1, "p", {write, read, command("plugin.p.open")});
  // A command is shown when the caller holds all its scopes: read access is not enough for the one
  // that also needs LedgerWrite. The expected lists are in id order, not in order of registration.
  EXPECT_THAT(ids(registry.visible_to(CommandContext::read_only(Principal::Cli))),
              ElementsAre("plugin.p.open", "plugin.p.read"));
  EXPECT_THAT(ids(registry.visible_to(CommandContext{{}, Principal::Mcp})),
              ElementsAre("plugin.p.open"));
  // The same empty scopes as for Mcp above, yet all three are listed: for the Ui principal the
  // scopes do not limit what is seen.
  EXPECT_THAT(ids(registry.visible_to(CommandContext{{}, Principal::Ui})),
              ElementsAre("plugin.p.open", "plugin.p.read", "plugin.p.write"));
}

TEST(PluginRegistry, ParserRegistrationRules) {
  using protocol::ParserProviderDescriptor;
  struct Case {
    std::string plugin;
    ParserProviderDescriptor provider;
    std::string error;
  } cases[] = {
      {"a", {"wrong", "1.0", 2}, "不支持的解析器 apiVersion：2"},
      {"a b", {"plugin.a b.p", "1.0", 1}, "非法插件 id：a b"},
      {"b", {"plugin.a.p", "1.0", 1}, "解析器 id 必须以 plugin.b. 开头：plugin.a.p"},
      {"a", {"plugin.a.", "1.0", 1}, "非法解析器 id：plugin.a."},
      {"a", {"plugin.a.p q", "1.0", 1}, "非法解析器 id：plugin.a.p q"},
      {"a", {"plugin.a.p", " \t", 1}, "解析器缺少版本：plugin.a.p"},
  };
  // The first case has a wrong id as well as a wrong apiVersion and reports the version, so that
  // check comes first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    PluginRegistry registry;
    auto refused = registry.register_parser(1, c.plugin, c.provider);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_THAT(registry.parsers(), IsEmpty());
  }

  PluginRegistry registry;
  ASSERT_TRUE(registry.register_parser(1, "a", {"plugin.a.p1", "1.0", 1}));
  auto second = registry.register_parser(1, "a", {"plugin.a.p2", " 2.0 ", 1});
  ASSERT_TRUE(second);
  // The spaces around 2.0 are kept as given, although a version of blanks alone counts as missing.
  // The last field is the connection number.
  EXPECT_EQ(*second, (PluginParser{"a", "plugin.a.p2", " 2.0 ", 1}));
  // One connection holds one parser per plugin: registering p2 has removed p1.
  EXPECT_THAT(registry.parsers(), ElementsAre(PluginParser{"a", "plugin.a.p2", " 2.0 ", 1}));

  // The same plugin through another connection takes the id over; unregistering is per owner.
  ASSERT_TRUE(registry.register_parser(2, "a", {"plugin.a.p2", "3.0", 1}));
  // Unlike a command id, which would be reported as taken, the parser now belongs to connection 2.
  // That is why unregistering for connection 1 next leaves it in place.
  EXPECT_THAT(registry.parsers(), ElementsAre(PluginParser{"a", "plugin.a.p2", "3.0", 2}));
  registry.unregister_parsers(1, "a");
  EXPECT_NE(registry.parser("plugin.a.p2"), nullptr);
  registry.unregister_parsers(2, "a");
  EXPECT_EQ(registry.parser("plugin.a.p2"), nullptr);
}

}  // namespace
}  // namespace ostrel::plugin
