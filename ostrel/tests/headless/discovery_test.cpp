/*
 * Checks how the headless host decides which plugins it may run. The load gate is read strictly
 * and counts as off when in doubt, the folder scan drops unsuitable manifests without failing, and
 * has_headless_plugins combines the two. Descriptors are stricter still: a bad one is refused with
 * an error text. Most inputs are raw JSON text, because duplicate keys, a byte order mark or
 * trailing text could not be expressed through a JSON object.
 */
#include "ostrel/headless/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ledger_core/assets/ledger_assets.h"
#include "ledger_core/store/local_store.h"
#include "plugin_fixture.h"

namespace ostrel::headless {
namespace {

using ledger_commands::descriptor::Scope;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Keeps the order of the entries, so comparisons on the result also check the sorting.
std::vector<std::string> ids(const std::vector<PluginEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

// The host reads the gate as the package manager does: a gate that the package manager shows as
// switched off never lets the host run a plugin.
TEST(LoadGate, ReadsAsThePackageManagerReadsIt) {
  // A fault anywhere rejects the whole gate. With "disabled":["b",5] the valid "b" is dropped as
  // well and the gate reads as off, so no plugin runs on a half-read list. Unknown keys are
  // accepted, and a missing "disabled" means an empty list.
  struct Case {
    std::string text;
    bool on;
    std::vector<std::string> disabled;
  } cases[] = {
      {R"({"enabled":true})", true, {}},
      {R"({"enabled": true, "disabled": ["x"], "other": 1})", true, {"x"}},
      {R"({"enabled":true,"disabled":["b",5]})", false, {}},
      {R"({"enabled":true,"disabled":"b"})", false, {}},
      {R"({"enabled":true,"disabled":null})", false, {}},
      {R"({"enabled":true,"enabled":true})", false, {}},
      {R"({"enabled":"true"})", false, {}},
      {R"({"enabled":1})", false, {}},
      {R"([true])", false, {}},
      {"\xEF\xBB\xBF{\"enabled\":true}", false, {}},
      {R"({"enabled":true} x)", false, {}},
      {R"({})", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testing::PluginLedger ledger;
    ledger.gate(c.text);
    EXPECT_EQ(load_gate(ledger.root()), c.on);
    EXPECT_EQ(read_load_gate(ledger.root()).disabled, c.disabled);
    auto store = ledger_core::store::LocalStore::create(ledger.root());
    ASSERT_TRUE(store);
    // Compares the complete result of both readers, so they must agree on the disabled list as
    // well as on the switch.
    EXPECT_EQ(read_load_gate(ledger.root()),
              ledger_commands::market::read_gate(ledger_core::assets::LedgerAssets(*store)));
  }
  testing::PluginLedger missing;
  EXPECT_FALSE(load_gate(missing.root()));
}

TEST(ScanPlugins, ListsHeadlessPluginsByIdAndSkipsTheRestSilently) {
  // No gate is written here, yet plugins are listed below: scanning does not consult the gate.
  // Folder names and ids are chosen to sort differently, so the result shows which of them sets
  // the order.
  testing::PluginLedger ledger;
  ledger.plugin("one", "ab", "");
  ledger.plugin("two", "a", "");
  ledger.plugin("three", "B", "");
  // Of the folders that declare one id, the one named after it, else the first by name.
  ledger.plugin("twin", "zz", "");
  // Neither folder is called zz, so the first by name wins: "renamed" comes before "twin" although
  // it was created later.
  ledger.plugin("renamed", "zz", "");
  ledger.plugin("a-q", "q", "");
  // This folder wins although "a-q" sorts before it, because its name equals the id.
  ledger.plugin("q", "q", "");
  // What an install, update or uninstall leaves while it runs, or when it was killed.
  ledger.plugin(".staging-new-1-0", "new", "");
  ledger.plugin(".backup-gone-1-0", "gone", "");
  // Each manifest breaks a single rule, so an id from this list in the result points to the rule
  // that failed. The version has to be the integer 1: neither 1.0 nor "1" will do.
  const std::string skipped[] = {
      R"({"id":"x1","name":"n","version":"1","apiVersion":2,"headless":true})",
      R"({"id":"x2","name":"n","version":"1","apiVersion":1.0,"headless":true})",
      R"({"id":"x3","name":"n","version":"1","apiVersion":"1","headless":true})",
      R"({"id":"x4","name":"n","version":"1","headless":true})",
      R"({"id":"x5","name":"n","version":"1","apiVersion":1})",
      R"({"id":"x6","name":"n","version":"1","apiVersion":1,"headless":null})",
      R"({"id":"x7","id":"x7","name":"n","version":"1","apiVersion":1,"headless":true})",
      R"({"id":"x8","name":"n","version":"1","apiVersion":1,"headless":true} [])",
      R"({"id":")" + std::string(65, 'x') +
          R"(","name":"n","version":"1","apiVersion":1,"headless":true})",
      R"({"id":"-x","name":"n","version":"1","apiVersion":1,"headless":true})",
      R"({"id":"_x","name":"n","version":"1","apiVersion":1,"headless":true})",
      R"({"id":"x/y","name":"n","version":"1","apiVersion":1,"headless":true})",
      "\xEF\xBB\xBF{\"id\":\"x9\",\"name\":\"n\",\"version\":\"1\",\"apiVersion\":1,\"headless\":"
      "true}",
  };
  int n = 0;
  // The folder names differ from the ids, but that is not why these are skipped: folder "two" with
  // id "a" is listed.
  for (const auto& manifest : skipped) ledger.manifest("skip" + std::to_string(n++), manifest);
  // A link to a valid plugin folder outside, a plain file and a folder without manifest.
  testing::TempDir outside;
  // This manifest is valid and is reached by two links, one to its folder and one to the file. Its
  // id stays out of the result, so neither kind of link is followed out of the plugins folder.
  ledger.write(outside.path() / "p" / "manifest.json",
               R"({"id":"linked","name":"n","version":"1","apiVersion":1,"headless":true})");
  std::filesystem::create_directory_symlink(outside.path() / "p", ledger.plugins() / "link");
  ledger.write(ledger.plugins() / "file.json", "{}");
  std::filesystem::create_directories(ledger.plugins() / "empty");
  // A real folder whose manifest is a link to a valid manifest outside.
  std::filesystem::create_directories(ledger.plugins() / "linked-manifest");
  std::filesystem::create_symlink(outside.path() / "p" / "manifest.json",
                                  ledger.plugins() / "linked-manifest" / "manifest.json");

  auto entries = scan_plugins(ledger.root());
  ASSERT_TRUE(entries) << entries.error();
  // Ids sort by byte value, which puts the capital "B" before "a". The index lookups below rely on
  // this order.
  EXPECT_THAT(ids(*entries), ElementsAre("B", "a", "ab", "q", "zz"));
  const auto& a = (*entries)[1];
  EXPECT_EQ(a.name, "N a");
  EXPECT_EQ(a.version, "1.0.0");
  EXPECT_EQ(a.dir, std::filesystem::canonical(ledger.plugins() / "two"));
  EXPECT_EQ((*entries)[3].dir.filename(), "q");
  EXPECT_EQ((*entries)[4].dir.filename(), "renamed");
}

TEST(ScanPlugins, NoPluginsFolderListsNothing) {
  testing::PluginLedger ledger;
  // With the gate on, the false result below can only come from the lack of plugins.
  ledger.gate(R"({"enabled":true})");
  auto entries = scan_plugins(ledger.root());
  ASSERT_TRUE(entries);
  EXPECT_THAT(*entries, IsEmpty());
  EXPECT_FALSE(has_headless_plugins(ledger.root()));
}

TEST(HasHeadlessPlugins, NeedsTheGateAndAPluginNotSwitchedOff) {
  testing::PluginLedger ledger;
  ledger.plugin("a", "a", "");
  EXPECT_FALSE(has_headless_plugins(ledger.root()));
  ledger.gate(R"({"enabled":true,"disabled":[]})");
  EXPECT_TRUE(has_headless_plugins(ledger.root()));
  // The gate is rewritten on the same ledger between calls, so each answer has to reflect the
  // file's current content.
  ledger.gate(R"({"enabled":true,"disabled":["a"]})");
  EXPECT_FALSE(has_headless_plugins(ledger.root()));
}

TEST(DescriptorInput, DefaultsAndRefusals) {
  auto minimal = read_descriptor_input(R"({"id":"x","title":"X"})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->description, "");
  EXPECT_EQ(minimal->input_schema, default_schema());
  EXPECT_EQ(minimal->output_schema, default_schema());
  EXPECT_THAT(minimal->scopes, IsEmpty());
  EXPECT_FALSE(minimal->headless);
  EXPECT_FALSE(minimal->interactive);
  EXPECT_FALSE(minimal->idempotent);
  EXPECT_FALSE(minimal->long_running);
  EXPECT_THAT(minimal->platforms, IsEmpty());
  EXPECT_EQ(minimal->version, 1u);

  // An explicit null is not the same as a missing field for the schema: it stays null instead of
  // becoming default_schema(). For "interactive" null reads as false. Version 0 is kept rather
  // than raised to the default 1, and the unknown key is ignored.
  auto given = read_descriptor_input(
      R"({"id":"x","title":"X","inputSchema":null,"interactive":null,"scopes":["ledger:read"],"version":0,"other":[1]})");
  ASSERT_TRUE(given) << given.error();
  EXPECT_TRUE(given->input_schema.is_null());
  EXPECT_FALSE(given->interactive);
  EXPECT_THAT(given->scopes, ElementsAre(Scope::LedgerRead));
  EXPECT_EQ(given->version, 0u);

  // The version 4294967296 is 2 to the power of 32, one more than an unsigned 32-bit number can
  // hold, and it is refused rather than wrapped to 0. A repeated id is an error too; neither value
  // wins.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"title":"X"})", "missing field `id`"},
      {R"({"id":"x"})", "missing field `title`"},
      {R"({"id":"x","id":"y","title":"X"})", "duplicate field `id`"},
      {R"({"id":"x","title":"X","scopes":["ledger:admin"]})", "ledger:admin"},
      {R"({"id":"x","title":"X","version":4294967296})", "4294967296"},
      {R"({"id":"x","title":"X","headless":"yes"})", "invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_descriptor_input(c.text);
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error(), HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace ostrel::headless
