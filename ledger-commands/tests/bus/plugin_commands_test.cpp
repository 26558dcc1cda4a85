/*
 * Takes one small plugin through install, update, switching and uninstall, using the same bus
 * calls a client would make. The packages are built inside the ledger's temporary folder and named
 * by path in the requests. The long test is one sequence in which each step needs the state left
 * by the one before, while the short one pins which errors come before the ledger check.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "bus_fixture.h"
#include "ledger_commands/dto/plugin.h"
#include "ledger_core/json/record.h"

namespace ledger_commands::bus {
namespace {

using testing::BusTest;
using testing::outcome;

class PluginCommandsTest : public BusTest {
 protected:
  // The version is part of the folder name, so two packages can exist side by side. The id stays
  // "demo", which makes 1.1.0 an update of 1.0.0 and not a second plugin.
  std::string package(const std::string& version) {
    const std::string dir = "pkg-" + version;
    write(dir + "/manifest.json",
          R"({"id":"demo","name":"Demo","version":")" + version + R"(","apiVersion":1})");
    write(dir + "/main.js", "export function activate() {}\n");
    return (root_ / dir).string();
  }
};

TEST_F(PluginCommandsTest, RequestsAreReadBeforeTheLedgerIsLookedAt) {
  EXPECT_EQ(outcome(run("core.plugin_install", nlohmann::json::object())),
            "invalid_argument: 参数不合法：missing field `source`");
  EXPECT_EQ(outcome(run("core.plugin_uninstall", {{"id", 5}})),
            "invalid_argument: 参数不合法：invalid type: integer `5`, expected a string");
  for (const char* id : {"core.plugin_state", "core.market_catalog", "core.plugin_set_enabled"}) {
    SCOPED_TRACE(id);
    // This input lacks an `id`, yet core.plugin_set_enabled still gets as far as the ledger check:
    // the id is optional there.
    EXPECT_EQ(outcome(run(id, {{"enabled", true}})),
              "ledger_not_loaded: 尚未打开账本，请先执行 core.load");
  }
}

TEST_F(PluginCommandsTest, InstallUpdateSwitchAndUninstallThroughTheBus) {
  write_small_ledger();
  ASSERT_EQ(outcome(load()), "ok");
  auto installed =
      run("core.plugin_install",
          {{"source", {{"type", "local"}, {"path", package("1.0.0")}}}, {"enable", true}},
          context::CommandContext{{descriptor::Scope::PluginManage}, context::Principal::Cli});
  ASSERT_EQ(outcome(installed), "ok");
  const nlohmann::json& data = *installed.data;
  // There are two switches. `enable` in the request turns on the plugin itself, while this
  // top-level one covers plugins as a whole and stays off after an install.
  EXPECT_EQ(data["enabled"], false);
  EXPECT_EQ(data["errors"], nlohmann::json::array());
  ASSERT_EQ(data["plugins"].size(), 1u);
  EXPECT_EQ(data["plugins"][0]["installedVersion"], "1.0.0");
  EXPECT_EQ(data["plugins"][0]["enabled"], true);
  EXPECT_TRUE(installed.diagnostics.empty());

  // The host answer holds the state with keys in byte order; the webview body lists them in
  // declaration order; both read back to the same record.
  auto record = ledger_core::json::decode<dto::PluginStateResponse>(data);
  ASSERT_TRUE(record) << record.error().text();
  const std::string webview = ledger_core::json::to_text(*record);
  EXPECT_EQ(webview.rfind(R"({"enabled":false,"plugins":[{"id":"demo","name":"Demo",)", 0), 0u)
      << webview;
  EXPECT_EQ(*ledger_core::json::decode_text<dto::PluginStateResponse>(webview), *record);
  EXPECT_EQ(data.dump().rfind(
                R"({"enabled":false,"errors":[],"plugins":[{"apiVersion":1,"author":null,)", 0),
            0u);

  auto updated =
      run("core.plugin_update", {{"id", "demo"},
                                 {"source", {{"type", "file"}, {"path", package("1.1.0")}}},
                                 {"enable", nullptr}});
  ASSERT_EQ(outcome(updated), "ok");
  EXPECT_EQ((*updated.data)["plugins"][0]["version"], "1.1.0");
  // The array is read by position, so "demo" is the id and the source is absent. An update answers
  // that with its own message, not with the missing-field error that an install gives.
  EXPECT_EQ(outcome(run("core.plugin_update", nlohmann::json::array({"demo"}))),
            "invalid_argument: 更新需要显式给出本地目录或 .tarnplugin 来源");

  // A null id addresses the top-level switch instead of one plugin.
  auto master = run("core.plugin_set_enabled", {{"id", nullptr}, {"enabled", true}});
  ASSERT_EQ(outcome(master), "ok");
  EXPECT_EQ((*master.data)["enabled"], true);
  EXPECT_EQ(outcome(run("core.plugin_state", "ignored")), "ok");
  EXPECT_EQ((*run("core.market_catalog").data)["sources"], nlohmann::json::array());

  std::ifstream log(root_ / ".ledger/logs/plugin-install.log");
  std::string first;
  std::getline(log, first);
  // The first log line belongs to the install, the one step here run as Cli.
  EXPECT_EQ(nlohmann::json::parse(first)["principal"], "cli");

  EXPECT_EQ(outcome(run("core.plugin_uninstall", {{"id", "demo"}})), "ok");
  // The second removal fails, which proves that the first one took effect.
  EXPECT_EQ(outcome(run("core.plugin_uninstall", {{"id", "demo"}})),
            "plugin_not_found: 插件未安装：demo");
}

}  // namespace
}  // namespace ledger_commands::bus
