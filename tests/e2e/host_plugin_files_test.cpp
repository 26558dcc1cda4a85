// The plugin files as a new host finds them: a ".ledger/plugins" that is a link is no plugins
// folder for the host nor for the package commands, and what a killed update left half done is
// put right before the host loads plugins or answers "core.plugin_state".

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "host_harness.h"
#include "ledger_commands/market/files.h"
#include "ledger_commands/market/install.h"
#include "ledger_core/assets/ledger_assets.h"
#include "ledger_core/store/local_store.h"
#include "market/faulty_store.h"

namespace tarnwick::e2e {
namespace {

using json = nlohmann::json;
namespace market = ledger_commands::market;

std::string error_text(const json& answer) {
  if (!answer.contains("error") || answer["error"].is_null()) return "none";
  return answer["error"]["code"].get<std::string>() + ": " +
         answer["error"]["message"].get<std::string>();
}

// Every file below `dir` with its bytes, links as "-> target".
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      out[rel] = read_file(e.path());
    }
  }
  return out;
}

// The id of a process that has ended.
pid_t gone_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

class PluginFiles : public HostSandbox {
 protected:
  void SetUp() override {
    HostSandbox::SetUp();
    std::ofstream(ledger_ / "main.bean") << "2024-01-01 open Assets:Cash CNY\n";
  }
  ledger_core::assets::LedgerAssets assets() const {
    auto store = ledger_core::store::LocalStore::create(ledger_);
    if (!store) std::abort();
    return ledger_core::assets::LedgerAssets(*store);
  }
  // A headless plugin package in a folder: its command "version" answers `answer`.
  ledger_commands::dto::PluginSourceInput package(const std::string& id, const std::string& version,
                                                  const std::string& answer) {
    const fs::path dir = home_ / ("pkg-" + id + "-" + version);
    write(dir, id, version, answer);
    return {"local", dir.string()};
  }
  static void write(const fs::path& dir, const std::string& id, const std::string& version,
                    const std::string& answer) {
    fs::create_directories(dir);
    std::ofstream(dir / "manifest.json") << json{
        {"id", id},
        {"name", "N " + id},
        {"version", version},
        {"apiVersion", 1},
        {"headless", true}}.dump();
    std::ofstream(dir / "main.js")
        << "export function activate(ctx) {\n"
           "  ctx.commands.register({id: 'version', title: 'Version', headless: true},\n"
           "                        () => '" +
               answer + "');\n}\n";
  }
  // A host for the ledger, loaded, and a "ui" connection to it.
  std::unique_ptr<RawConn> serve() {
    start();
    auto ui = raw("ui");
    EXPECT_EQ(execute(*ui, "core.load", {{"root", ledger_.string()}})["ok"], true);
    return ui;
  }
  json execute(RawConn& conn, const std::string& command, const json& input = json::object()) {
    return conn.call(next_id_++, "execute", {{"command", command}, {"input", input}});
  }
  // The plugin rows of "core.plugin_state" as "id version installedVersion", and its errors.
  std::pair<std::vector<std::string>, json> plugin_state(RawConn& conn) {
    json answer = execute(conn, "core.plugin_state");
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    std::vector<std::string> rows;
    for (const auto& p : answer["data"]["plugins"]) {
      rows.push_back(p.value("id", "") + " " + p.value("version", "") + " " +
                     p.value("installedVersion", json()).dump());
    }
    return {rows, answer["data"]["errors"]};
  }
  market::MarketConfig settings_;
  std::uint64_t next_id_ = 10;
};

TEST_F(PluginFiles, ALinkedPluginsFolderIsMissingForTheHostAndThePackageCommands) {
  // A real plugin, an intent and a temporary file of a process that is gone, in a folder that
  // ".ledger/plugins" links to.
  const fs::path elsewhere = ledger_ / "stuff" / "plugins";
  write(elsewhere / "h", "h", "1.0.0", "through the link");
  const std::string gone = std::to_string(gone_pid());
  std::ofstream(elsewhere / (".intent-h-" + gone + "-0")) << "{}";
  std::ofstream(elsewhere / (".manifest.json.tmp-" + gone + "-0")) << "x";
  fs::create_directories(ledger_ / ".ledger");
  fs::create_directory_symlink("../stuff/plugins", ledger_ / ".ledger" / "plugins");
  std::ofstream(ledger_ / ".ledger" / "plugins.json") << R"({"enabled":true})";
  const auto before = tree(elsewhere);
  auto ui = serve();

  // The host loads nothing through it.
  auto cli = raw("cli");
  json ran = execute(*cli, "plugin.h.version");
  EXPECT_NE(ran["data"], "through the link") << ran.dump();
  EXPECT_EQ(ran["ok"], false) << ran.dump();

  // The package commands see no plugin and change nothing through it.
  auto [rows, errors] = plugin_state(*ui);
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(errors, json::array());
  EXPECT_EQ(error_text(execute(*ui, "core.plugin_update",
                               {{"id", "h"}, {"source", {{"type", "local"}, {"path", "/x"}}}})),
            "plugin_not_found: 插件未安装：h");
  const auto demo = package("demo", "1.0.0", "demo");
  EXPECT_EQ(error_text(
                execute(*ui, "core.plugin_install",
                        {{"source", {{"type", "local"}, {"path", *demo.path}}}, {"enable", true}})),
            "path_outside_ledger: plugins：不跟随符号链接");
  EXPECT_EQ(execute(*ui, "core.plugin_set_enabled", {{"id", "h"}, {"enabled", false}})["ok"], true);
  // An id on record only in the lock file leaves it, and nothing else goes.
  market::LockFile lock;
  lock.plugins["h"] = market::LockEntry{"1.0.0", 1, "x", "local", std::nullopt, "t"};
  ASSERT_TRUE(market::write_lock(assets(), lock));
  EXPECT_EQ(execute(*ui, "core.plugin_uninstall", {{"id", "h"}})["ok"], true);
  EXPECT_TRUE(market::read_lock(assets()).plugins.empty());
  EXPECT_EQ(tree(elsewhere), before);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(ledger_ / ".ledger" / "plugins")));
}

// Where an update of "demo" from 1.0.0 to 2.0.0 was killed, and what a new host must show: the
// plugin whole in one version, its command answering that version, the lock file agreeing.
TEST_F(PluginFiles, AKilledUpdateIsPutRightBeforeTheHostLoadsOrListsPlugins) {
  struct Case {
    std::string label;
    std::string op;    // the store operation the update was killed at
    std::string path;  // its path (the target of a rename) ends with this
    std::string version;
    bool listed_first;  // "core.plugin_state" before any plugin command, or after
  } cases[] = {
      {"old version parked, new one not moved in", "rename", ".ledger/plugins/demo", "1.0.0",
       false},
      {"new version moved in, lock file not written", "write_atomic", ".ledger/plugins.lock.json",
       "2.0.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(ledger_ / ".ledger");
    ASSERT_TRUE(market::set_enabled(assets(), std::nullopt, true));
    ASSERT_TRUE(
        market::install(assets(), settings_, package("demo", "1.0.0", "1.0.0"), true, false, "ui"));
    const auto v2 = package("demo", "2.0.0", "2.0.0");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto store = ledger_core::store::LocalStore::create(ledger_);
      auto faulty = std::make_shared<market::testing::FaultyStore>(*store);
      faulty->fault = [&](const std::string& op, const fs::path& a,
                          const fs::path& b) -> std::optional<ledger_core::IoError> {
        const std::string path = (op == "rename" ? b : a).string();
        if (op == c.op && path.ends_with(c.path)) ::_exit(7);
        return std::nullopt;
      };
      (void)market::update(ledger_core::assets::LedgerAssets(faulty), settings_, "demo", v2,
                           std::nullopt, false, "ui");
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;

    auto ui = serve();
    auto cli = raw("cli");
    const std::string row = "demo " + c.version + " \"" + c.version + "\"";
    if (c.listed_first) {
      auto [rows, errors] = plugin_state(*ui);
      EXPECT_EQ(rows, std::vector<std::string>{row});
      EXPECT_EQ(errors, json::array());
    }
    json ran = execute(*cli, "plugin.demo.version");
    EXPECT_EQ(ran["data"], c.version) << ran.dump();
    if (!c.listed_first) {
      auto [rows, errors] = plugin_state(*ui);
      EXPECT_EQ(rows, std::vector<std::string>{row});
      EXPECT_EQ(errors, json::array());
    }
    EXPECT_EQ(market::read_lock(assets()).plugins.at("demo").version, c.version);
    host_.reset();
  }
}

}  // namespace
}  // namespace tarnwick::e2e
