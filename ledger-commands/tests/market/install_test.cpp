/*
 * Drives install, update, uninstall, set_enabled and state against real folders below a temporary
 * ledger and checks what is left on disk. A change touches the plugin folder, the lock file, the
 * gate and the log, and the tests hold these to one story after success, refusal, an injected
 * store error or a sudden process end. FaultyStore wraps the fixture's store to record renames,
 * fail a chosen operation or end the process in front of it. Forked children stand in for
 * competing or dead processes, whose ids appear in the names of staging, backup, intent and
 * temporary files.
 */
#include "ledger_commands/market/install.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "faulty_store.h"
#include "ledger_commands/market/common.h"
#include "ledger_commands/market/files.h"
#include "market_fixture.h"
#include "zip_builder.h"

namespace ledger_commands::market {
namespace {

namespace fs = std::filesystem;
using testing::FaultyStore;
using testing::manifest_json;
using testing::MarketTest;
using testing::read_file;
using testing::write_file;

// Builds package folders outside the ledger's metadata folder and reads the results back. Tests
// that need a faulty store skip install_one and pass their own LedgerAssets to install.
class InstallTest : public MarketTest {
 protected:
  // A folder package of `id` at `version` with main.js `script` and any further files.
  dto::PluginSourceInput package(const std::string& id, const std::string& version,
                                 const std::string& script = "v",
                                 std::map<std::string, std::string> more = {}) {
    // The counter keeps two packages of the same id and version in separate folders, so files of
    // an earlier package cannot leak into a later one.
    const fs::path dir = tmp_ / ("pkg-" + id + "-" + version + "-" + std::to_string(counter_++));
    write_file(dir / "manifest.json", manifest_json(id, version));
    write_file(dir / "main.js", script);
    for (const auto& [rel, bytes] : more) write_file(dir / rel, bytes);
    return {"local", dir.string()};
  }
  StateAnswer install_one(const dto::PluginSourceInput& source, bool enable = false,
                          bool allow_downgrade = false) {
    // The principal is fixed to "cli" here, which is what the log check of the first install
    // expects; direct calls pass "ui" or "mcp".
    return install(assets(), settings_, source, enable, allow_downgrade, "cli");
  }
  // Each line of the log must be a complete JSON value: parse throws on a broken one and so fails
  // the test. The last element is the latest operation, which is why the tests use back().
  std::vector<nlohmann::json> log_lines() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_meta("logs/plugin-install.log"));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // Dotted names are included on purpose, so a staging or backup folder left behind shows up in
  // the comparison. Directory iteration has no defined order, hence the sort.
  std::vector<std::string> plugin_folder_names() const {
    std::vector<std::string> out;
    // The iterator would throw on a missing folder; no plugins folder counts as no names.
    if (!fs::exists(meta("plugins"))) return out;
    for (const auto& e : fs::directory_iterator(meta("plugins")))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  MarketConfig settings_;
  int counter_ = 0;
};

TEST_F(InstallTest, FirstInstallWritesFolderLockGateAndLog) {
  auto got = install_one(package("demo", "1.0.0", "one", {{"assets/icon.png", "png"}}));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(read_meta("plugins/demo/main.js"), "one");
  EXPECT_EQ(read_meta("plugins/demo/assets/icon.png"), "png");
  EXPECT_EQ(read_meta("plugins/demo/manifest.json"), manifest_json("demo", "1.0.0"));
  // An install without enable lists the new id under disabled, so the plugin would stay off even
  // if the master switch were turned on later.
  EXPECT_EQ(read_gate(assets()), (Gate{false, {"demo"}}));
  const LockEntry entry = read_lock(assets()).plugins.at("demo");
  EXPECT_EQ(entry.version, "1.0.0");
  EXPECT_EQ(entry.source, "local");
  // 64 is the length of a SHA-256 in hexadecimal, and 20 that of a timestamp such as
  // 1970-01-01T00:00:00Z.
  EXPECT_EQ(entry.sha256.size(), 64u);
  EXPECT_EQ(entry.installed_at.size(), 20u);
  ASSERT_EQ(got->plugins.size(), 1u);
  EXPECT_FALSE(got->plugins[0].enabled);
  EXPECT_EQ(got->plugins[0].installed_version, "1.0.0");
  EXPECT_TRUE(got->errors.empty());
  EXPECT_EQ(plugin_folder_names(), std::vector<std::string>{"demo"});

  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : lines[0].items()) keys.push_back(k);
  // The JSON object iterates its keys in sorted order, so this list pins which 13 keys a success
  // line has, not the order they were written in.
  EXPECT_EQ(keys, (std::vector<std::string>{"apiVersion", "appVersion", "bytes", "code", "command",
                                            "downgrade", "id", "principal", "sha256", "source",
                                            "sourceDetail", "time", "version"}));
  EXPECT_EQ(lines[0]["code"], "ok");
  EXPECT_EQ(lines[0]["command"], "core.plugin_install");
  EXPECT_EQ(lines[0]["downgrade"], false);
  EXPECT_EQ(lines[0]["principal"], "cli");
  EXPECT_EQ(lines[0]["sha256"], entry.sha256);

  // Enabling takes the id out of "disabled" and leaves the master switch alone.
  ASSERT_TRUE(install_one(package("demo", "1.1.0"), true));
  EXPECT_EQ(read_gate(assets()), (Gate{false, {}}));
}

// The plugin folder is replaced, not merged: a file missing from the new package disappears, while
// data.json and settings.json are carried over from the old folder.
TEST_F(InstallTest, ReinstallKeepsRuntimeDataAndDropsOldFiles) {
  ASSERT_TRUE(install_one(package("demo", "1.0.0", "old", {{"assets/old.txt", "x"}})));
  // The invalid byte and the text after the closing brace mean this is not valid JSON, so the
  // comparison below holds only if the file is carried over as raw bytes.
  const std::string data = "{\"k\": [1, 2]}\n\xff";
  write_meta("plugins/demo/data.json", data);
  write_meta("plugins/demo/settings.json", "{\"a\":1}");
  ASSERT_TRUE(install_one(package("demo", "1.1.0", "new")));
  EXPECT_EQ(read_meta("plugins/demo/data.json"), data);
  EXPECT_EQ(read_meta("plugins/demo/settings.json"), "{\"a\":1}");
  EXPECT_EQ(read_meta("plugins/demo/main.js"), "new");
  EXPECT_FALSE(fs::exists(meta("plugins/demo/assets/old.txt")));
  EXPECT_EQ(plugin_folder_names(), std::vector<std::string>{"demo"});
}

// Without the flag the package must be strictly higher than the installed version. Both the lock
// entry and, where that is missing, the folder's manifest can supply the installed version.
TEST_F(InstallTest, VersionRulesAndDowngradeFlag) {
  ASSERT_TRUE(install_one(package("demo", "1.0.0")));
  auto same = install_one(package("demo", "1.0.0"));
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().code, "market_plugin_conflict");
  EXPECT_EQ(same.error().message, "已安装同版本或更高版本：demo 现有 1.0.0，包为 1.0.0");
  auto failure = log_lines().back();
  // A refused install is logged too, with 6 keys against the 13 of a success.
  EXPECT_EQ(failure.size(), 6u);
  EXPECT_EQ(failure["code"], "market_plugin_conflict");
  EXPECT_EQ(failure["id"], "demo");

  // The flag also admits an equal version, but the log marks a downgrade only if the version
  // really goes down: 1.0.0 over 1.0.0 logs false, 0.9.0 over 1.0.0 logs true.
  ASSERT_TRUE(install_one(package("demo", "1.0.0"), false, true));
  EXPECT_EQ(log_lines().back()["downgrade"], false);
  ASSERT_TRUE(install_one(package("demo", "0.9.0"), false, true));
  EXPECT_EQ(log_lines().back()["downgrade"], true);
  // Sets up the next line: a pre-release ranks below its release, so 1.0.0 replaces 1.0.0-beta
  // without the flag.
  ASSERT_TRUE(install_one(package("demo", "1.0.0-beta"), false, true));
  ASSERT_TRUE(install_one(package("demo", "1.0.0")));

  // A folder without lock entry counts as installed at its manifest's version.
  write_meta("plugins/other/manifest.json", manifest_json("other", "2.0.0"));
  write_meta("plugins/other/main.js", "x");
  EXPECT_EQ(install_one(package("other", "1.5.0")).error().code, "market_plugin_conflict");

  // An installed version that is not SemVer cannot be compared.
  LockFile lock = read_lock(assets());
  // The folder's manifest still holds a valid version, yet the install is refused over "v1", so
  // the lock entry takes precedence over the manifest.
  lock.plugins["demo"].version = "v1";
  ASSERT_TRUE(write_lock(assets(), lock));
  auto bad = install_one(package("demo", "2.0.0"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "版本不是 SemVer：v1（invalid character in major version number）");
}

TEST_F(InstallTest, StagingAndBackupNamesTakeTwoNumbersPerInstall) {
  auto faulty = std::make_shared<FaultyStore>(store_);
  ledger_core::assets::LedgerAssets watched(faulty);
  // The counter is shared by the whole process and other tests move it on, so the expected names
  // are built relative to its present value.
  const std::uint64_t n = STAGING_COUNTER.load();
  const std::string pid = std::to_string(::getpid());
  ASSERT_TRUE(install(watched, settings_, package("demo", "1.0.0"), false, false, "ui"));
  ASSERT_TRUE(install(watched, settings_, package("demo", "2.0.0"), false, false, "ui"));
  const std::string base = ".ledger/plugins/";
  // The first install takes n for staging and n+1 for a backup it does not need, as no old folder
  // exists. The second takes n+2 and n+3, parks the old folder under n+3 and then moves the
  // staging folder in. The old version is out of the way before the new one takes its name,
  // because a rename cannot replace a folder that has files in it.
  EXPECT_EQ(
      faulty->renames,
      (std::vector<std::string>{
          base + ".staging-demo-" + pid + "-" + std::to_string(n) + " -> " + base + "demo",
          base + "demo -> " + base + ".backup-demo-" + pid + "-" + std::to_string(n + 3),
          base + ".staging-demo-" + pid + "-" + std::to_string(n + 2) + " -> " + base + "demo",
      }));
  // A leftover of exactly the next staging name is cleared; a leftover of a process that still
  // runs (pid 1) stays, unlisted.
  write_meta("plugins/.staging-demo-" + pid + "-" + std::to_string(n + 4) + "/junk", "j");
  // The name carries process id 1, which is running for as long as the system is, so the folder
  // cannot be taken for the leftover of a dead process.
  write_meta("plugins/.backup-demo-1-1/main.js", "j");
  auto third = install(watched, settings_, package("demo", "3.0.0"), false, false, "ui");
  ASSERT_TRUE(third);
  EXPECT_EQ(plugin_folder_names(), (std::vector<std::string>{".backup-demo-1-1", "demo"}));
  EXPECT_TRUE(third->errors.empty());
}

// One store operation fails per case. Up to and including the lock file the change is undone
// completely; the gate is written after that, so a failure there leaves the new version in place.
TEST_F(InstallTest, AFailureAtEachStepLeavesThePreviousVersionComplete) {
  struct Case {
    std::string label;
    // "rename>" is not an operation of the store but a marker of this table: it selects a rename
    // by its target, and the fault function below translates it.
    std::string op;
    // Matching is by substring. "plugins.json" does not occur in "plugins.lock.json", so the gate
    // case lets the lock file through.
    std::string path_part;  // the failing operation's path (or its target for a rename) holds this
    std::string code;
    std::string message_start;
    // Set for the gate case alone, where folder and lock already agree on the new version.
    bool new_version_stays = false;
  } cases[] = {
      {"staging write", "write", ".staging-demo", "market_io_error", "plugins/.staging-demo"},
      {"runtime data read", "read", "plugins/demo/data.json", "market_io_error",
       "plugins/demo/data.json："},
      {"parking the old version", "rename", ".backup-demo", "market_io_error",
       "无法暂存旧版本：plugins/demo（"},
      {"moving the new version in", "rename>", "plugins/demo", "market_io_error",
       "无法替换插件目录：plugins/demo（"},
      {"lock file", "write_atomic", "plugins.lock.json", "market_io_error", "plugins.lock.json："},
      {"refused path", "write", ".staging-demo", "path_outside_ledger",
       "路径越界：plugins/.staging-demo"},
      // A ".ledger" on a read-only file system takes no writes; no path left the ledger.
      {"read-only file system", "write", ".staging-demo", "ledger_not_writable",
       "ledger not writable: plugins/.staging-demo"},
      {"gate", "write_atomic", "plugins.json", "market_io_error", "plugins.json：", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts each case from an empty metadata folder, so a log, lock or leftover of the previous
    // case cannot satisfy the checks.
    fs::remove_all(meta(""));
    ASSERT_TRUE(install_one(package("demo", "1.0.0", "old", {{"assets/a.txt", "a"}})));
    write_meta("plugins/demo/data.json", "{}");
    const std::string lock_before = read_meta("plugins.lock.json");
    const std::string gate_before = read_meta("plugins.json");

    auto faulty = std::make_shared<FaultyStore>(store_);
    const bool refused = c.code == "path_outside_ledger";
    const bool read_only = c.code == "ledger_not_writable";
    // Called ahead of a store operation with its name and paths; returning an error makes that
    // operation fail, and nullopt lets it run.
    faulty->fault = [&](const std::string& op, const fs::path& a,
                        const fs::path& b) -> std::optional<ledger_core::IoError> {
      // Requiring a staging source limits the fault to moving the new version in. Putting the
      // parked version back has the same target and must succeed, or the old plugin could not be
      // whole again.
      const bool rename_target = c.op == "rename>" && op == "rename" &&
                                 b.string().ends_with(c.path_part) &&
                                 a.string().find(".staging-") != std::string::npos;
      const bool rename_source =
          c.op == "rename" && op == "rename" && b.string().find(c.path_part) != std::string::npos;
      const bool other = op == c.op && a.string().find(c.path_part) != std::string::npos;
      if (!rename_target && !rename_source && !other) return std::nullopt;
      // The kind of error decides the code the caller sees: a permission refusal becomes
      // path_outside_ledger, EROFS becomes ledger_not_writable, and other errors become
      // market_io_error.
      if (refused) return ledger_core::IoError::permission_denied("denied");
      if (read_only) return ledger_core::IoError::from_errno(EROFS, "write");
      return ledger_core::IoError::other("injected");
    };
    ledger_core::assets::LedgerAssets broken(faulty);
    auto got = install(broken, settings_, package("demo", "2.0.0", "new"), false, false, "ui");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_EQ(got.error().message.rfind(c.message_start, 0), 0u) << got.error().message;

    // Holds for failure and partial success alike: no staging or backup folder remains beside the
    // plugin, and its runtime data is present.
    EXPECT_EQ(plugin_folder_names(), std::vector<std::string>{"demo"});
    EXPECT_EQ(read_meta("plugins/demo/data.json"), "{}");
    if (c.new_version_stays) {
      EXPECT_EQ(read_meta("plugins/demo/main.js"), "new");
      EXPECT_EQ(read_lock(assets()).plugins.at("demo").version, "2.0.0");
      // The caller receives the gate error, yet the log says "ok", because the package itself was
      // installed.
      EXPECT_EQ(log_lines().back()["code"], "ok");
    } else {
      EXPECT_EQ(read_meta("plugins/demo/main.js"), "old");
      EXPECT_EQ(read_meta("plugins/demo/assets/a.txt"), "a");
      // Compared as bytes, so even a rewrite with a new timestamp would be noticed.
      EXPECT_EQ(read_meta("plugins.lock.json"), lock_before);
      EXPECT_EQ(log_lines().back()["code"], c.code);
      EXPECT_EQ(log_lines().back()["message"], got.error().message);
    }
    EXPECT_EQ(read_meta("plugins.json"), gate_before);
  }
}

// An update differs from an install in that the plugin must already be there, the package must
// carry the requested id, and enable may be left open to keep the present switch.
TEST_F(InstallTest, UpdateRules) {
  auto none =
      update(assets(), settings_, "demo", package("demo", "1.0.0"), std::nullopt, false, "ui");
  EXPECT_EQ(none.error().message, "插件未安装：demo");
  EXPECT_EQ(
      update(assets(), settings_, "../x", std::nullopt, std::nullopt, false, "ui").error().message,
      "非法插件 id：../x");
  // No "plugins.json": the update creates one, switched off with nothing disabled.
  LockFile lock;
  // A lock entry without a plugin folder is enough to count as installed, so the update to 1.1.0
  // below goes through.
  lock.plugins["demo"] = LockEntry{"1.0.0", 1, "x", "local", std::nullopt, "t"};
  ASSERT_TRUE(write_lock(assets(), lock));
  ASSERT_TRUE(
      update(assets(), settings_, "demo", package("demo", "1.1.0"), std::nullopt, false, "ui"));
  // Unlike a first install, an update without enable does not put the id under disabled.
  EXPECT_EQ(read_gate(assets()), Gate{});

  EXPECT_EQ(
      update(assets(), settings_, "demo", std::nullopt, std::nullopt, false, "ui").error().message,
      "更新需要显式给出本地目录或 .tarnplugin 来源");
  auto other =
      update(assets(), settings_, "demo", package("other", "9.0.0"), std::nullopt, false, "ui");
  EXPECT_EQ(other.error().message, "插件 id 不匹配：期望 demo，包为 other");
  // The log names the plugin that was asked for, demo, and not the id found in the package.
  EXPECT_EQ(log_lines().back()["id"], "demo");
  auto lower =
      update(assets(), settings_, "demo", package("demo", "1.1.0"), std::nullopt, false, "ui");
  EXPECT_EQ(lower.error().message, "更新版本必须更高：已安装 1.1.0，包为 1.1.0");
  // With downgrades allowed, the same 1.1.0 that was refused just above is accepted.
  EXPECT_TRUE(
      update(assets(), settings_, "demo", package("demo", "1.1.0"), std::nullopt, true, "ui"));

  // An absent enable keeps the plugin's switch either way.
  ASSERT_TRUE(set_enabled(assets(), "demo", false));
  ASSERT_TRUE(
      update(assets(), settings_, "demo", package("demo", "1.2.0"), std::nullopt, false, "ui"));
  EXPECT_EQ(read_gate(assets()).disabled, std::vector<std::string>{"demo"});
  // An explicit true takes demo off the disabled list; the update after it leaves enable open and
  // must not put it back.
  ASSERT_TRUE(update(assets(), settings_, "demo", package("demo", "1.3.0"), true, false, "ui"));
  ASSERT_TRUE(
      update(assets(), settings_, "demo", package("demo", "1.4.0"), std::nullopt, false, "ui"));
  EXPECT_TRUE(read_gate(assets()).disabled.empty());
  EXPECT_EQ(log_lines().back()["command"], "core.plugin_update");
}

TEST_F(InstallTest, UninstallRemovesFolderLockEntryAndSwitches) {
  ASSERT_TRUE(install_one(package("demo", "1.0.0")));
  // The id is listed twice so that the check below fails if just the first occurrence is removed.
  // The master switch and the foreign id must survive.
  write_meta("plugins.json", R"({"enabled":true,"disabled":["demo","x","demo"]})");
  auto got = uninstall(assets(), "demo", "mcp");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_FALSE(fs::exists(meta("plugins/demo")));
  EXPECT_TRUE(read_lock(assets()).plugins.empty());
  EXPECT_EQ(read_gate(assets()), (Gate{true, {"x"}}));
  auto line = log_lines().back();
  EXPECT_EQ(line.size(), 5u);
  EXPECT_EQ(line["command"], "core.plugin_uninstall");
  EXPECT_EQ(line["principal"], "mcp");
  // Folder and lock entry are both gone by now, so a repeated uninstall is an error and not a
  // silent success.
  EXPECT_EQ(uninstall(assets(), "demo", "ui").error().code, "plugin_not_found");

  // A folder without lock entry is removed, and so is a lock entry without folder; a linked
  // plugin folder is never followed.
  write_meta("plugins/bare/main.js", "x");
  ASSERT_TRUE(uninstall(assets(), "bare", "ui"));
  LockFile lock;
  lock.plugins["gone"] = LockEntry{"1.0.0", 1, "x", "local", std::nullopt, "t"};
  ASSERT_TRUE(write_lock(assets(), lock));
  ASSERT_TRUE(uninstall(assets(), "gone", "ui"));
  EXPECT_TRUE(read_lock(assets()).plugins.empty());
  EXPECT_EQ(plugin_folder_names(), std::vector<std::string>{});
  write_meta("elsewhere/keep.txt", "keep");
  // The link points at a folder inside the ledger, so the refusal rests on the link itself and not
  // on where it leads.
  fs::create_directory_symlink(meta("elsewhere"), meta("plugins/linked"));
  auto linked = uninstall(assets(), "linked", "ui");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().code, "path_outside_ledger");
  EXPECT_EQ(read_meta("elsewhere/keep.txt"), "keep");
}

// Covers the disagreements between folder, manifest and lock that state can meet. A faulty folder
// costs its own entry and adds a message, while the valid plugins are still listed.
TEST_F(InstallTest, StateListsValidFoldersAndReportsTheRest) {
  write_meta("plugins.lock.json", R"({"plugins":{
    "b":{"version":"1","apiVersion":1,"sha256":"s","source":"local","installedAt":"t"},
    "x":{"version":"1","apiVersion":1,"sha256":"s","source":"market","installedAt":"t"},
    "a":{"version":"1","apiVersion":1,"sha256":"s","source":"local","installedAt":"t"}}})");
  write_meta("plugins/x/manifest.json",
             manifest_json("x", "2.0.0", R"(,"settings":{"b":1,"a":2})"));
  write_meta("plugins/x/main.js", "x");
  write_meta("plugins/B/manifest.json", manifest_json("B", "1.0.0"));
  write_meta("plugins/B/main.js", "x");
  write_meta("plugins/has space/manifest.json", "{}");
  write_meta("plugins/m/main.js", "x");
  // This folder also lacks main.js, but the mismatch between manifest id and folder name is the
  // one problem reported for it.
  write_meta("plugins/o/manifest.json", manifest_json("p", "1.0.0"));
  write_meta("plugins/n/manifest.json", manifest_json("n", "1.0.0"));
  // Staging folders and plain files, including one whose name is not UTF-8, are passed over
  // without a message.
  write_meta("plugins/.staging-x-1-0/main.js", "x");
  write_meta("plugins/stray.txt", "x");
  write_meta("plugins/\xff\xfe/main.js", "x");
  write_meta("plugins/\xfd.txt", "x");
  write_meta("plugins.json", R"({"enabled":false,"disabled":["x"]})");
  auto got = state(assets());
  EXPECT_FALSE(got.enabled);
  ASSERT_EQ(got.plugins.size(), 2u);
  EXPECT_EQ(got.plugins[0].id, "B");
  // A plugin's own switch is reported independently of the master switch: B is enabled here
  // although the whole gate is off.
  EXPECT_TRUE(got.plugins[0].enabled);
  EXPECT_EQ(got.plugins[0].source, "local");
  EXPECT_FALSE(got.plugins[0].installed_version.has_value());
  EXPECT_EQ(got.plugins[1].id, "x");
  EXPECT_FALSE(got.plugins[1].enabled);
  EXPECT_EQ(got.plugins[1].source, "market");
  // The two versions come from different places, version from the folder's manifest and
  // installed_version from the lock, and they may disagree.
  EXPECT_EQ(got.plugins[1].version, "2.0.0");
  EXPECT_EQ(got.plugins[1].installed_version, "1");
  EXPECT_EQ(got.plugins[1].settings, nlohmann::json({{"a", 2}, {"b", 1}}));
  // Problems of the folders come first, in byte order of the names, then the folder without lock
  // entry, then lock entries without folder. Each byte of a name that is not UTF-8 is shown as one
  // replacement character, which is why two appear.
  EXPECT_EQ(got.errors, (std::vector<std::string>{
                            "非法插件 id：has space",
                            "m：manifest.json 无效（No such file or directory）",
                            "n：缺少 main.js",
                            "o：manifest id 与目录名不一致",
                            "非法插件 id：\uFFFD\uFFFD",
                            "B：目录存在但锁记录缺失，按 local 来源处理",
                            "a：锁记录存在但插件目录缺失",
                            "b：锁记录存在但插件目录缺失",
                        }));
}

TEST_F(InstallTest, SwitchingKeepsTheDisabledListSorted) {
  write_meta("plugins.json", R"({"enabled":false,"disabled":["z","a"]})");
  // z is already disabled, so nothing changes and the unsorted list stays as it is. Adding m below
  // is a real change and sorts the whole list.
  ASSERT_TRUE(set_enabled(assets(), "z", false));
  EXPECT_EQ(read_gate(assets()).disabled, (std::vector<std::string>{"z", "a"}));
  ASSERT_TRUE(set_enabled(assets(), "m", false));
  EXPECT_EQ(read_gate(assets()).disabled, (std::vector<std::string>{"a", "m", "z"}));
  // Without an id the call sets the master switch and leaves the disabled list alone.
  ASSERT_TRUE(set_enabled(assets(), std::nullopt, true));
  EXPECT_EQ(read_gate(assets()), (Gate{true, {"a", "m", "z"}}));
  ASSERT_TRUE(set_enabled(assets(), "m", true));
  EXPECT_EQ(read_gate(assets()).disabled, (std::vector<std::string>{"a", "z"}));
  EXPECT_EQ(set_enabled(assets(), "a/..", false).error().message, "非法插件 id：a/..");
  write_meta("plugins.json", "garbage");
  // A gate that cannot be parsed is treated as the default and replaced, so switching still works
  // and the result holds just the new id.
  ASSERT_TRUE(set_enabled(assets(), "x", false));
  EXPECT_EQ(read_gate(assets()), (Gate{false, {"x"}}));
}

// Needs real processes, since a lock held between threads of one process would not show whether
// two programs overwrite each other's lock or gate entries.
TEST_F(InstallTest, TwoProcessesInstallingAtOnceLoseNothing) {
  // Each process installs its own ten plugins and then races the other for the same one.
  std::vector<dto::PluginSourceInput> sources[2];
  for (int p = 0; p < 2; ++p) {
    // Appended piece by piece: a literal prepended to a temporary ("p" + std::to_string(p)) draws
    // a false -Wrestrict warning from GCC 12's optimiser.
    for (int i = 0; i < 10; ++i)
      sources[p].push_back(
          package(std::string("p").append(std::to_string(p)).append("-").append(std::to_string(i)),
                  "1.0.0"));
    sources[p].push_back(package("shared", "1.0.0"));
  }
  pid_t children[2];
  for (int p = 0; p < 2; ++p) {
    children[p] = ::fork();
    ASSERT_GE(children[p], 0);
    // The child leaves through _exit and not by returning: otherwise it would go on in its copy of
    // the test runner and run the fixture's destructors on folders the parent still uses.
    if (children[p] == 0) {
      int code = 0;
      for (std::size_t i = 0; i < sources[p].size(); ++i) {
        auto got = install(assets(), settings_, sources[p][i], false, false, "ui");
        // Exit code 10 stands for a refused shared plugin, the last source in the list; another
        // failure sets 1.
        if (!got)
          code =
              (i + 1 == sources[p].size() && got.error().code == "market_plugin_conflict") ? 10 : 1;
      }
      ::_exit(code);
    }
  }
  int codes[2];
  for (int p = 0; p < 2; ++p) {
    int status = 0;
    ASSERT_EQ(::waitpid(children[p], &status, 0), children[p]);
    ASSERT_TRUE(WIFEXITED(status));
    codes[p] = WEXITSTATUS(status);
  }
  // Both finish, except that one of them is refused the plugin the other installed first.
  EXPECT_EQ(codes[0] + codes[1], 10);
  auto lock = decode_lock(read_meta("plugins.lock.json"));
  ASSERT_TRUE(lock) << lock.error();
  // Two times ten own plugins and the shared one make 21. A lost update, where one process writes
  // back a list it read before the other's change, would give fewer.
  EXPECT_EQ(lock->plugins.size(), 21u);
  // Decoded strictly, because read_gate would turn a damaged file into the default and hide the
  // reason.
  auto gate = decode_gate(read_meta("plugins.json"));
  ASSERT_TRUE(gate) << gate.error();
  EXPECT_EQ(gate->disabled.size(), 21u);
  EXPECT_EQ(state(assets()).plugins.size(), 21u);
  EXPECT_EQ(plugin_folder_names().size(), 21u);
}

// Every file below `dir` with its bytes, by path relative to it.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> files;
  // The iterator throws if the folder is missing, so callers check for it first. Folders are not
  // recorded, which means an empty one makes no difference in comparisons.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = read_file(e.path());
  }
  return files;
}

// The id of a process that has ended.
pid_t gone_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  // The wait above matters: an unreaped child stays in the process table and its id would still
  // seem to be in use.
  return child;
}

// Tries each point at which the process can vanish, then lets one more operation run and demands
// that folder, lock and gate agree again.
TEST_F(InstallTest, AKillBeforeAnyStepLeavesThePluginWholeOrAbsentAndTheNextOperationAgrees) {
  const std::map<std::string, std::string> data = {{"data.json", "{\"kept\":true}"}};
  const std::map<std::string, std::string> v1_files = {{"assets/a.txt", "a1"}};
  const std::map<std::string, std::string> v2_files = {{"assets/b.txt", "b2"}};
  const auto v1 = package("demo", "1.0.0", "v1", v1_files);
  const auto v2 = package("demo", "2.0.0", "v2", v2_files);
  // The expected content is read from the package folder itself, with the runtime data added where
  // the plugin was installed before.
  auto whole = [&](const dto::PluginSourceInput& source, bool with_data) {
    std::map<std::string, std::string> files = tree(*source.path);
    if (with_data) files.insert(data.begin(), data.end());
    return files;
  };
  // Hashes are taken up front so that the lock entry can be matched to whichever version is found
  // on disk.
  const std::string v1_hash = prepare(v1, settings_)->sha256;
  const std::string v2_hash = prepare(v2, settings_)->sha256;

  using Change = std::function<void(const ledger_core::assets::LedgerAssets&)>;
  struct Case {
    std::string label;
    bool installed_before;
    Change change;
    // Complete states that may be found. A missing folder is handled apart, so uninstall lists
    // just the old version: the plugin is either untouched or gone.
    std::vector<std::map<std::string, std::string>> allowed;  // the plugin folder's files
  } cases[] = {
      {"first install",
       false,
       [&](const auto& a) { (void)install(a, settings_, v2, false, false, "ui"); },
       {whole(v2, false)}},
      {"update",
       true,
       [&](const auto& a) { (void)update(a, settings_, "demo", v2, std::nullopt, false, "ui"); },
       {whole(v1, true), whole(v2, true)}},
      {"uninstall",
       true,
       [&](const auto& a) { (void)uninstall(a, "demo", "ui"); },
       {whole(v1, true)}},
  };
  for (const auto& c : cases) {
    // The number of store operations is not known beforehand. The step grows until the child
    // finishes without being stopped, and that undisturbed run goes through the same checks before
    // the loop ends.
    for (int step = 0;; ++step) {
      SCOPED_TRACE(c.label + ", killed before store operation " + std::to_string(step));
      fs::remove_all(meta(""));
      if (c.installed_before) {
        ASSERT_TRUE(install_one(v1));
        write_meta("plugins/demo/data.json", data.begin()->second);
      }
      // The change runs in a process that ends at once before its step-th store operation.
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        auto faulty = std::make_shared<FaultyStore>(store_);
        int seen = 0;
        faulty->fault = [&](const std::string&, const fs::path&,
                            const fs::path&) -> std::optional<ledger_core::IoError> {
          // Counting starts at 0: with step 2 the first two operations run and the process ends in
          // front of the third. Leaving at once skips the cleanup code, as a kill would.
          if (seen++ == step) ::_exit(7);
          return std::nullopt;
        };
        c.change(ledger_core::assets::LedgerAssets(faulty));
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      // 7 tells a stopped child from one that completed the change and left with 0.
      const bool killed = WEXITSTATUS(status) == 7;

      // Never a partial plugin folder, even before anything is put right.
      const bool present = fs::exists(meta("plugins/demo"));
      if (present) {
        EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), tree(meta("plugins/demo"))),
                  c.allowed.end());
      }

      // The next package operation finishes or takes back the change and sweeps its leftovers.
      ASSERT_TRUE(set_enabled(assets(), std::nullopt, false));
      // Asked again, because the operation above may have brought the folder back, finished moving
      // it in or removed it.
      const bool now_present = fs::exists(meta("plugins/demo"));
      EXPECT_EQ(plugin_folder_names(),
                now_present ? std::vector<std::string>{"demo"} : std::vector<std::string>{});
      const LockFile lock = read_lock(assets());
      if (now_present) {
        const auto files = tree(meta("plugins/demo"));
        EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), files), c.allowed.end());
        ASSERT_EQ(lock.plugins.count("demo"), 1u);
        // The lock must describe the version actually present, which main.js gives away: "v1"
        // calls for the first hash, otherwise the second.
        EXPECT_EQ(lock.plugins.at("demo").sha256, files.at("main.js") == "v1" ? v1_hash : v2_hash);
        // A first install was asked for without switching the plugin on.
        if (!c.installed_before) {
          // Checks that a recovered first install also applies the switch it was asked for; folder
          // and lock alone would leave the plugin on.
          EXPECT_EQ(read_gate(assets()).disabled, std::vector<std::string>{"demo"});
        }
      } else {
        // The counterpart of the check above: without a folder there must be no lock entry either.
        EXPECT_TRUE(lock.plugins.empty());
      }
      EXPECT_TRUE(state(assets()).errors.empty());
      if (!killed) break;
    }
  }
}

TEST_F(InstallTest, TheNextOperationSweepsOnlyWhatProcessesThatAreGoneLeftBehind) {
  ASSERT_TRUE(install_one(package("demo", "1.0.0")));
  // Two ids for the file names below: one of a process that has ended, and one of this process,
  // which is still running.
  const std::string gone = std::to_string(gone_pid());
  const std::string self = std::to_string(::getpid());
  // The id "my-plugin.x" contains a dash and a dot, so process id and number have to be taken from
  // the end of the name.
  const std::string removed[] = {
      "plugins/.staging-demo-" + gone + "-4/main.js",
      "plugins/.backup-my-plugin.x-" + gone + "-5/assets/deep/file",
      ".plugins.lock.json.tmp-" + gone + "-0",
      "logs/.plugin-install.log.tmp-" + gone + "-2",
  };
  // Being left alone depends on the whole name: the owner must be gone, the form must be complete
  // with process id and number, and a temporary file must belong to one of the package files,
  // which ui.json is not.
  const std::string kept[] = {
      // A process that still runs, this one or another.
      "plugins/.staging-demo-" + self + "-900/main.js",
      "plugins/.backup-demo-1-7/main.js",
      ".plugins.json.tmp-" + self + "-0",
      // Not a leftover of a package operation.
      "plugins/.backup-demo/main.js",
      "plugins/.staging-../x",
      ".ui.json.tmp-" + gone + "-0",
  };
  for (const auto& rel : removed) write_meta(rel, "x");
  for (const auto& rel : kept) write_meta(rel, "x");
  // The switch is an unrelated change; the sweep comes along with it.
  ASSERT_TRUE(set_enabled(assets(), "demo", true));
  for (const auto& rel : removed) EXPECT_FALSE(fs::exists(meta(rel))) << rel;
  for (const auto& rel : kept) EXPECT_TRUE(fs::exists(meta(rel))) << rel;
  EXPECT_EQ(read_meta("plugins/demo/main.js"), "v");
}

// The plugins folder can hold content that did not come from an install, so intents and manifests
// are read without following links and up to a size limit.
TEST_F(InstallTest, FilesOthersPutInPluginsAreReadWithoutLinksAndWithinALimit) {
  ASSERT_TRUE(install_one(package("demo", "1.0.0")));
  const std::string gone = std::to_string(gone_pid());
  const auto lock_before = read_meta("plugins.lock.json");
  // An intent of a process that is gone which would move the lock entry to 6.6.6: one reached
  // through a link (even to a file inside the ledger), and one longer than any intent is, are not
  // acted on.
  auto previous = nlohmann::json::parse(lock_before)["plugins"]["demo"];
  // The previous part equals the real lock entry, so the intent fits the present state and the
  // link or the length has to be what stops it.
  auto entry = previous;
  entry["version"] = "6.6.6";
  const nlohmann::json intent = {
      {"action", "install"}, {"id", "demo"},    {"previous", previous},
      {"entry", entry},      {"enable", false}, {"staging", ".staging-demo-" + gone + "-3"},
      {"backup", ""}};
  write_meta("notes/forged.json", intent.dump());
  fs::create_symlink(meta("notes/forged.json"), meta("plugins/.intent-demo-" + gone + "-3"));
  ASSERT_TRUE(set_enabled(assets(), "demo", true));
  EXPECT_EQ(read_meta("plugins.lock.json"), lock_before);
  // The file behind the link must come through unchanged, whatever happens to the link.
  EXPECT_EQ(read_meta("notes/forged.json"), intent.dump());

  // 1 << 20 is 1048576 spaces. JSON allows leading blanks, so the text would parse if read in
  // full, and the length alone makes the difference. The oversized file is then cleared away, as
  // checked below.
  write_meta("plugins/.intent-demo-" + gone + "-4", std::string(1 << 20, ' ') + intent.dump());
  ASSERT_TRUE(set_enabled(assets(), "demo", true));
  EXPECT_EQ(read_meta("plugins.lock.json"), lock_before);
  EXPECT_FALSE(fs::exists(meta("plugins/.intent-demo-" + gone + "-4")));

  // A manifest of a plugin folder without lock entry: through a link it is missing, and one
  // over 1 MB is refused.
  write_file(tmp_ / "outside-manifest.json", manifest_json("bare", "1.0.0"));
  write_meta("plugins/bare/main.js", "x");
  fs::create_symlink(tmp_ / "outside-manifest.json", meta("plugins/bare/manifest.json"));
  write_meta("plugins/big/main.js", "x");
  // The same padding puts an otherwise valid manifest over 1 MB, so the size is the sole reason
  // for the refusal.
  write_meta("plugins/big/manifest.json",
             std::string(1 << 20, ' ') + manifest_json("big", "1.0.0"));
  const auto errors = state(assets()).errors;
  // Searched for and not compared as a list, since state reports other disagreements here as well.
  EXPECT_NE(
      std::find(errors.begin(), errors.end(), "big：manifest.json 无效（manifest.json 超过 1 MB）"),
      errors.end());
  EXPECT_NE(std::find(errors.begin(), errors.end(),
                      "bare：manifest.json 无效（No such file or directory）"),
            errors.end());
  // Without a lock entry the installed version has to come from the manifest, which is refused for
  // its size, so the update fails before the folder is replaced and main.js keeps its "x".
  auto big = update(assets(), settings_, "big", package("big", "2.0.0"), std::nullopt, false, "ui");
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message.find("manifest.json 超过 1 MB"), std::string::npos)
      << big.error().message;
  EXPECT_EQ(read_meta("plugins/big/main.js"), "x");
}

TEST(InstallRoutines, TimestampsAndVersionComparison) {
  EXPECT_EQ(iso8601_utc(0), "1970-01-01T00:00:00Z");
  // A leap day in a year divisible by 400, where a calendar rule that drops all century years
  // would give 1 March.
  EXPECT_EQ(iso8601_utc(951782400), "2000-02-29T00:00:00Z");
  // 07:08:09 is 25689 seconds into the day; single digits in each field show the padding with
  // zeros.
  EXPECT_EQ(iso8601_utc(1709622489), "2024-03-05T07:08:09Z");
  // Parts compare as numbers: 10 is above 9, while a text comparison would put "1.10.0" first. In
  // the next line, a pre-release with an additional part ranks higher.
  EXPECT_EQ(*compare_versions("1.10.0", "1.9.0"), std::strong_ordering::greater);
  EXPECT_EQ(*compare_versions("1.0.0-alpha", "1.0.0-alpha.1"), std::strong_ordering::less);
  // Build metadata takes part in this order, +2 above +1, although SemVer itself leaves it out of
  // precedence.
  EXPECT_EQ(*compare_versions("1.0.0+2", "1.0.0+1"), std::strong_ordering::greater);
  EXPECT_EQ(compare_versions("v1.0.0", "1.0.0").error().code, "market_plugin_incompatible");
  EXPECT_EQ(compare_versions("1.0.0", "1.0").error().message,
            "版本不是 SemVer：1.0（unexpected end of input while parsing patch version number）");
}

}  // namespace
}  // namespace ledger_commands::market
