// Plugin packages through the real bus-run program: a package command killed at any moment
// leaves the plugin whole or absent and the next one clears up after it, a deep package comes
// and goes with few descriptors, and names that would make two files one are refused.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bus_run_harness.h"
#include "ledger_commands/market/zip.h"

namespace tarnwick::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kManifest = R"({"id":"demo","name":"Demo","version":"1.0.0","apiVersion":1})";

// Every file below `dir` with its bytes, by path relative to it.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = read_file(e.path());
  }
  return files;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

json install_input(const fs::path& source, bool allow_downgrade = false) {
  return {{"source", {{"type", "local"}, {"path", source.string()}}},
          {"enable", false},
          {"allowDowngrade", allow_downgrade}};
}

class BusPackages : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"home", "run"}) fs::create_directories(folder_.path() / name);
    env_.set("TARNWICK_HOME", (folder_.path() / "home").string());
    env_.set("XDG_RUNTIME_DIR", (folder_.path() / "run").string());
    BusRun bus;
    ok(bus, "core.init_ledger", {{"root", root().string()}, {"day", "2024-01-01"}});
    EXPECT_EQ(bus.finish(), 0);
  }

  fs::path root() const { return folder_.path() / "books"; }
  fs::path meta() const { return root() / ".ledger"; }
  fs::path plugins() const { return meta() / "plugins"; }
  json lock_file() const { return json::parse(read_file(meta() / "plugins.lock.json")); }

  // A bus-run process with the ledger loaded.
  std::unique_ptr<BusRun> open() {
    auto bus = std::make_unique<BusRun>();
    ok(*bus, "core.load", {{"root", root().string()}});
    return bus;
  }
  static json ok(BusRun& bus, const std::string& command, const json& input) {
    json response = bus.call(command, input);
    EXPECT_EQ(response["ok"], true) << command << ": " << bus.last_text();
    return response.value("data", json());
  }
  // "code: message" of a command that must fail.
  static std::string failure(BusRun& bus, const std::string& command, const json& input) {
    json response = bus.call(command, input);
    EXPECT_EQ(response["ok"], false) << command;
    if (!response.contains("error")) return bus.last_text();
    return response["error"]["code"].get<std::string>() + ": " +
           response["error"]["message"].get<std::string>();
  }

  TempFolder folder_;
  tarnwick::testing::EnvGuard env_;
};

TEST_F(BusPackages, AnUninstallKilledAtAnyMomentLeavesThePluginWholeOrGone) {
  // 500 files in 20 folders.
  const fs::path source = folder_.path() / "package";
  fs::create_directories(source);
  write_file(source / "manifest.json", kManifest);
  write_file(source / "main.js", "export function activate() {}\n");
  for (int i = 0; i < 498; ++i) {
    // Names appended: a literal prepended to a temporary draws a false -Wrestrict from GCC 12.
    const fs::path dir = source / "assets" / std::string("d").append(std::to_string(i % 20));
    fs::create_directories(dir);
    write_file(dir / std::string("f").append(std::to_string(i)).append(".txt"),
               std::string(64, 'a' + i % 26));
  }
  const auto package = tree(source);
  ASSERT_EQ(package.size(), 500u);

  // One whole uninstall shows how long it takes here; the kills are spread over that time.
  auto bus = open();
  ok(*bus, "core.plugin_install", install_input(source));
  const json sha = lock_file()["plugins"]["demo"]["sha256"];
  const auto started = std::chrono::steady_clock::now();
  ok(*bus, "core.plugin_uninstall", {{"id", "demo"}});
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  ok(*bus, "core.plugin_install", install_input(source));
  EXPECT_EQ(bus->finish(), 0);

  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Most of the time goes to removing files; one kill in three falls into the first tenth, where
  // the folder is moved and the lock file written.
  const long whole = std::max<long>(1000, took.count() * 11 / 10);
  std::uniform_int_distribution<long> early(0, whole / 10), any(0, whole);
  for (int kill = 0; kill < 15; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    auto victim = open();
    victim->post(BusRun::command_line("core.plugin_uninstall", {{"id", "demo"}}));
    std::this_thread::sleep_for(std::chrono::microseconds(kill % 3 == 0 ? early(rng) : any(rng)));
    victim->kill();

    // Whole or absent at once, never a partial folder.
    const bool present = fs::exists(plugins() / "demo");
    if (present) {
      const auto files = tree(plugins() / "demo");
      EXPECT_TRUE(files == package) << files.size() << " of " << package.size() << " files";
    }

    // The next package operation brings the lock file into line and clears what the killed one
    // left behind.
    auto next = open();
    const json state = ok(*next, "core.plugin_set_enabled", {{"id", nullptr}, {"enabled", false}});
    EXPECT_EQ(fs::exists(plugins() / "demo"), present);
    EXPECT_EQ(names_in(plugins()),
              present ? std::vector<std::string>{"demo"} : std::vector<std::string>{});
    for (const fs::path& dir : {meta(), meta() / "logs"}) {
      for (const std::string& name : names_in(dir))
        EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
    }
    const json lock = lock_file();
    EXPECT_EQ(state["errors"], json::array());
    if (present) {
      EXPECT_EQ(lock["plugins"]["demo"]["sha256"], sha);
      ASSERT_EQ(state["plugins"].size(), 1u);
      EXPECT_EQ(state["plugins"][0]["id"], "demo");
    } else {
      EXPECT_FALSE(lock["plugins"].contains("demo"));
      EXPECT_EQ(state["plugins"], json::array());
      ok(*next, "core.plugin_install", install_input(source));
    }
    EXPECT_EQ(next->finish(), 0);
  }
}

TEST_F(BusPackages, ADeepPackageComesAndGoesWithFewDescriptors) {
  // One file 300 folders deep, in a package file of a few kilobytes.
  std::string deep = "assets";
  for (int level = 0; level < 300; ++level) deep += "/d";
  deep += "/x.txt";
  ledger_commands::market::zip::Writer writer;
  ASSERT_TRUE(writer.add("manifest.json", kManifest));
  ASSERT_TRUE(writer.add("main.js", "export function activate() {}\n"));
  ASSERT_TRUE(writer.add(deep, "deep"));
  ASSERT_TRUE(writer.finish());
  const fs::path package = folder_.path() / "deep.tarnplugin";
  write_file(package, writer.take());

  auto bus = open();
  // Room for a few dozen descriptors only.
  struct rlimit limit;
  ASSERT_EQ(::prlimit(bus->pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  limit.rlim_cur = 64;
  ASSERT_EQ(::prlimit(bus->pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

  ok(*bus, "core.plugin_install", install_input(package));
  EXPECT_EQ(read_file(plugins() / "demo" / deep), "deep");
  // A reinstall parks the old version and removes it completely.
  ok(*bus, "core.plugin_install", install_input(package, true));
  EXPECT_EQ(names_in(plugins()), std::vector<std::string>{"demo"});
  const json state = ok(*bus, "core.plugin_uninstall", {{"id", "demo"}});
  EXPECT_EQ(state["plugins"], json::array());
  EXPECT_EQ(names_in(plugins()), std::vector<std::string>{});
  EXPECT_FALSE(lock_file()["plugins"].contains("demo"));
  EXPECT_EQ(bus->finish(), 0);
}

TEST_F(BusPackages, NamesThatWouldMakeTwoFilesOneAreRefused) {
  auto package_folder = [&](const std::string& name, const std::vector<std::string>& assets) {
    const fs::path dir = folder_.path() / name;
    fs::create_directories(dir / "assets" / "a");
    write_file(dir / "manifest.json", kManifest);
    write_file(dir / "main.js", "export function activate() {}\n");
    for (const std::string& rel : assets) write_file(dir / "assets" / rel, rel);
    return dir;
  };
  ledger_commands::market::zip::Writer writer;
  ASSERT_TRUE(writer.add("manifest.json", kManifest));
  ASSERT_TRUE(writer.add("main.js", "export function activate() {}\n"));
  ASSERT_TRUE(writer.add("assets/a", "first"));
  ASSERT_TRUE(writer.add(std::string("assets/a\0b", 10), "second"));
  ASSERT_TRUE(writer.finish());
  const fs::path nul_zip = folder_.path() / "nul.tarnplugin";
  write_file(nul_zip, writer.take());

  const std::string refused = "market_package_invalid: 插件包路径不合法：";
  struct {
    const char* label;
    fs::path source;
    std::string answer;
  } cases[] = {
      {"a backslash beside a folder", package_folder("slash", {"a\\b", "a/b"}),
       refused + "assets/a\\b"},
      {"two names that are not UTF-8", package_folder("bytes", {"\xff", "\xfe"}),
       refused + "assets/\uFFFD"},
      {"U+0000 in a zip entry name", nul_zip, refused + std::string("assets/a\0b", 10)},
  };
  auto bus = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(failure(*bus, "core.plugin_install", install_input(c.source)), c.answer);
    EXPECT_FALSE(fs::exists(plugins() / "demo"));
  }
  // Every install above was refused.
  EXPECT_EQ(bus->finish(), 1);
}

}  // namespace
}  // namespace tarnwick::e2e
