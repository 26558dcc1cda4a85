/*
 * Exercises the plugin market from both ends: reading a cached index into a catalog, and producing
 * packages and an index from plugin folders. The tests work on real files under the fixture's
 * temporary directory, where the cache, the lock file and the switch file are the state that the
 * market functions share. Two tests close a loop: a built index is put in the cache and listed
 * again, and an exported package is installed again and compared by hash. The last one checks that
 * a refused export leaves no output file.
 */
#include "ledger_commands/market/catalog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ledger_commands/market/common.h"
#include "ledger_commands/market/install.h"
#include "ledger_commands/market/zip.h"
#include "ledger_core/json/record.h"
#include "market_fixture.h"
#include "zip_builder.h"

namespace ledger_commands::market {
namespace {

namespace fs = std::filesystem;
using testing::manifest_json;
using testing::MarketTest;
using testing::read_file;
using testing::write_file;

// Adds to the shared fixture what these tests need: a way to make small plugin folders and a
// default configuration.
class CatalogTest : public MarketTest {
 protected:
  // Makes the smallest plugin these tests pack, a manifest and a script, and returns dir so that
  // the call can stand directly as an argument of pack. The extra text is spliced into the
  // manifest's JSON as it is, so it must begin with a comma, as in ,"description":"first". The
  // directory is not created here; write_file is relied on to do that.
  fs::path plugin_folder(const fs::path& dir, const std::string& id, const std::string& version,
                         const std::string& extra = "") {
    write_file(dir / "manifest.json", manifest_json(id, version, extra));
    write_file(dir / "main.js", "export function activate() {}\n");
    return dir;
  }
  // Left at its defaults and handed to pack, build_index and install alike, so that export and
  // import are judged under the same settings.
  MarketConfig settings_;
};

TEST_F(CatalogTest, CatalogReadsTheCachedIndex) {
  // No index has been cached yet, and that counts as an empty catalog rather than an error.
  EXPECT_EQ(ledger_core::json::to_value(*catalog(assets())),
            nlohmann::json({{"formatVersion", 1},
                            {"sources", nlohmann::json::array()},
                            {"plugins", nlohmann::json::array()}}));
  // Each of these is treated like a missing cache. The version must be the integer 1, so 2, 1.0
  // and "1" all fail; the rest are a root that is not an object, text that is not JSON, and a byte
  // that cannot occur in UTF-8.
  for (std::string bad :
       {R"({"formatVersion":2,"plugins":[]})", R"({"formatVersion":1.0,"plugins":[]})",
        R"({"formatVersion":"1","plugins":[]})", "[1]", "not json", "\xff"}) {
    SCOPED_TRACE(bad);
    write_meta("market/cache/official.json", bad);
    EXPECT_TRUE(catalog(assets())->sources.empty());
  }
  // Mixes entries that are repaired with entries that are dropped. A wrongly typed apiVersion
  // keeps its entry, but a has one version without apiVersion and another without version, c has
  // no versions at all, and the last id is a number, so those three vanish from the result.
  write_meta("market/cache/official.json", R"({"formatVersion":1,"plugins":[
    {"id":"b","name":"B2","summary":5,"versions":[{"version":"1.0.0","apiVersion":"one"}]},
    {"id":"b","name":"B1","versions":[{"version":"2.0.0","apiVersion":4294967297,"size":-1,
      "platforms":["desktop","tv",7,"server","desktop"],"sha256":"d","package":"b.tarnplugin"}]},
    {"id":"a","name":"A","author":"me","versions":[{"version":"1.0.0"},{"apiVersion":1}]},
    {"id":"B","name":"Upper","versions":[{"version":"0.1.0","apiVersion":null,"minAppVersion":"0.1.0"}]},
    {"id":"c","name":"C"},
    {"id":1,"name":"N","versions":[{"version":"1","apiVersion":1}]}]})");
  // Version 9.9.9 is not offered by the index, so finding it in the result proves that the
  // installed version is taken from the lock file.
  write_meta(
      "plugins.lock.json",
      R"({"plugins":{"B":{"version":"9.9.9","apiVersion":1,"sha256":"s","source":"local","installedAt":"t"}}})");
  // The top-level switch is off and only b is listed as disabled. The checks below expect B to be
  // enabled, so a row follows the disabled list and not the main switch, and ids are compared with
  // case.
  write_meta("plugins.json", R"({"enabled":false,"disabled":["b"]})");
  auto got = catalog(assets());
  ASSERT_TRUE(got);
  // The official source is listed only once its index has been accepted; the missing and malformed
  // caches above gave no sources.
  ASSERT_EQ(got->sources.size(), 1u);
  EXPECT_EQ(got->sources[0].name, "官方目录");
  std::vector<std::string> names;
  for (const auto& p : got->plugins) names.push_back(p.name);
  // Ids sort by byte value, so B (0x42) comes before b (0x62). The two entries with id b are not
  // merged and stay in document order, B2 before B1, which a sort by name would have reversed.
  EXPECT_EQ(names, (std::vector<std::string>{"Upper", "B2", "B1"}));
  EXPECT_EQ(got->plugins[0].installed_version, "9.9.9");
  EXPECT_TRUE(got->plugins[0].enabled);
  EXPECT_EQ(got->plugins[0].versions[0].min_app_version, "0.1.0");
  EXPECT_FALSE(got->plugins[1].enabled);
  // The index holds the number 5 here; a summary that is not a string reads as empty instead of
  // rejecting the plugin.
  EXPECT_EQ(got->plugins[1].summary, "");
  // The text "one" is no number, so the version is kept with an apiVersion of 0.
  EXPECT_EQ(got->plugins[1].versions[0].api_version, 0u);
  const auto& v = got->plugins[2].versions[0];
  // 4294967297 is 2^32 + 1, and only its low 32 bits are kept, which leaves 1.
  EXPECT_EQ(v.api_version, 1u);
  // A negative size reads as 0 rather than wrapping round to a huge unsigned number.
  EXPECT_EQ(v.size, 0u);
  // The unknown name "tv" and the number 7 are skipped one by one, while order and the repeated
  // desktop are preserved: five items in, three out.
  EXPECT_EQ(v.platforms, (std::vector<descriptor::Platform>{descriptor::Platform::Desktop,
                                                            descriptor::Platform::Server,
                                                            descriptor::Platform::Desktop}));
}

TEST_F(CatalogTest, IndexBuilderGroupsPreparedPackagesById) {
  const fs::path packages = tmp_ / "packages";
  // An empty folder gives an empty index, but a missing one is an error, as the last check of this
  // test shows, so the folder has to exist first.
  fs::create_directories(packages);
  // Neither out nor deep exists yet, so the builder has to create the parent directories itself.
  const fs::path empty_out = tmp_ / "out" / "deep" / "empty.json";
  auto empty = build_index(packages, empty_out, "空", settings_);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ((*empty)["plugins"], nlohmann::json::array());
  // The file is the pretty-printed form of the returned document plus one final newline.
  EXPECT_EQ(read_file(empty_out), ledger_core::json::to_pretty_text(*empty) + "\n");

  // The file names differ from the plugin id on purpose, to show below that grouping and package
  // names come from the manifest.
  ASSERT_TRUE(pack(plugin_folder(tmp_ / "a1", "demo", "1.9.0", R"(,"description":"first")"),
                   packages / "demo-a.tarnplugin", settings_));
  ASSERT_TRUE(pack(plugin_folder(tmp_ / "a2", "demo", "1.10.0", R"(,"description":"second")"),
                   packages / "demo-b.tarnplugin", settings_));
  // An unpacked folder counts as a source just like a package, and it repeats version 1.9.0 to see
  // what happens to duplicates.
  plugin_folder(packages / "folder-demo", "demo", "1.9.0", R"(,"description":"third")");
  // Needs a newer application than the one running, so the builder passes over it without failing
  // the whole build.
  plugin_folder(packages / "needs-newer", "new", "1.0.0", R"(,"minAppVersion":"9.0.0")");
  // A valid package, as the assertion shows, yet it is missing from the index because the
  // extension is matched with case.
  ASSERT_TRUE(
      pack(plugin_folder(tmp_ / "c", "caps", "1.0.0"), packages / "caps.TARNPLUGIN", settings_));
  // A damaged package is skipped too, so one bad file does not cost the good ones their place.
  write_file(packages / "broken.tarnplugin", "not a zip");
  write_file(packages / "notes.txt", "x");
  const fs::path out = tmp_ / "index" / "official.json";
  auto doc = build_index(packages, out, "测试", settings_);
  ASSERT_TRUE(doc) << doc.error().message;
  // Only demo is left; the incompatible folder, the upper-case extension, the damaged archive and
  // the text file have all been passed over.
  ASSERT_EQ((*doc)["plugins"].size(), 1u);
  const auto& plugin = (*doc)["plugins"][0];
  EXPECT_EQ(plugin["id"], "demo");
  std::vector<std::string> versions;
  for (const auto& v : plugin["versions"]) {
    versions.push_back(v["version"]);
    // Built from the id, not from demo-a or demo-b, so all three versions carry the same package
    // name.
    EXPECT_EQ(v["package"], "demo.tarnplugin");
  }
  // Versions are ordered by number: as text, 1.10.0 would come before 1.9.0. The duplicate 1.9.0
  // is kept, not merged.
  EXPECT_EQ(versions, (std::vector<std::string>{"1.9.0", "1.9.0", "1.10.0"}));
  EXPECT_EQ(nlohmann::json::parse(read_file(out)), *doc);

  // What the builder writes, the catalog reads back whole.
  write_meta("market/cache/official.json", read_file(out));
  auto listed = catalog(assets());
  ASSERT_EQ(listed->plugins.size(), 1u);
  // Reading the index back does not merge the repeated version either.
  EXPECT_EQ(listed->plugins[0].versions.size(), 3u);
  EXPECT_EQ(build_index(tmp_ / "missing", out, "x", settings_).error().code,
            "market_source_unavailable");
}

TEST_F(CatalogTest, ExportIsDeterministicAndInstallsAgainWithTheSameHash) {
  const fs::path plugin = meta("plugins/demo");
  plugin_folder(plugin, "demo", "1.0.0");
  // b.txt is written before a.txt, so the sorted listings below cannot come merely from the order
  // of creation.
  write_file(plugin / "assets" / "b.txt", std::string(5000, 'b'));
  write_file(plugin / "assets" / "a.txt", "a");
  // This file and settings.json sit at the plugin's root as runtime data. Export leaves them out
  // silently, so neither appears in the file lists below.
  write_file(plugin / "data.json", "{}");
  write_file(plugin / "settings.json", "{}");
  const fs::path out1 = tmp_ / "new" / "dir" / "demo.tarnplugin";
  const fs::path out2 = tmp_ / "demo2.tarnplugin";
  // Far longer than the package, so any tail left over from the old content would make the two
  // files differ.
  write_file(out2, std::string(100000, 'x'));  // replaced completely
  auto first = pack(plugin, out1, settings_);
  ASSERT_TRUE(first) << first.error().message;
  // Moves one source file's time back by two days between the exports. Equal bytes afterwards
  // prove that file times do not reach the archive.
  fs::last_write_time(plugin / "main.js",
                      fs::file_time_type::clock::now() - std::chrono::hours(48));
  auto second = pack(plugin, out2, settings_);
  ASSERT_TRUE(second);
  EXPECT_EQ(read_file(out1), read_file(out2));
  EXPECT_EQ(first->sha256, second->sha256);
  // The reported hash covers the finished package file, so it can be recomputed from the bytes on
  // disk.
  EXPECT_EQ(first->sha256, *sha256_hex(read_file(out1)));
  EXPECT_EQ(first->bytes, fs::file_size(out1));
  std::vector<std::string> paths;
  for (const auto& f : first->files) paths.push_back(f.path);
  // The report lists paths with backslashes, while the archive entries checked further down use
  // forward slashes as the ZIP format requires. Both lists are sorted.
  EXPECT_EQ(paths, (std::vector<std::string>{"assets\\a.txt", "assets\\b.txt", "main.js",
                                             "manifest.json"}));

  const std::string bytes = read_file(out1);
  auto archive = zip::Archive::open(bytes);
  ASSERT_TRUE(archive) << archive.error();
  std::vector<std::string> names;
  for (const auto& e : archive->entries()) {
    names.push_back(e.raw_name);
    // Method 8 is deflate in the ZIP format. It is expected even for the one-byte a.txt, so the
    // choice does not depend on size.
    EXPECT_EQ(e.method, 8);
    // The high byte of made_by names the host system, and 3 means Unix, which is what gives the
    // mode bits in the next check their meaning.
    EXPECT_EQ(e.made_by >> 8, 3);
    // The Unix mode sits in the upper 16 bits: a regular file with permissions 0644, whatever the
    // source file had, so packages do not vary with local permissions.
    EXPECT_EQ(e.external_attributes, 0100644u << 16);
    EXPECT_FALSE(e.encrypted());
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"assets/a.txt", "assets/b.txt", "main.js", "manifest.json"}));
  // DOS time then date of the first local header: 00:00 on 1980-01-01.
  EXPECT_EQ(bytes.substr(10, 4), std::string("\x00\x00\x21\x00", 4));

  // The package installs again and the lock file records the same hash.
  fs::remove_all(plugin);
  // The plugin folder has just been deleted, so everything found afterwards must have come out of
  // the package.
  ASSERT_TRUE(install(assets(), settings_, {"file", out1.string()}, false, false, "ui"));
  EXPECT_EQ(read_lock(assets()).plugins.at("demo").sha256, first->sha256);
  EXPECT_EQ(read_meta("plugins/demo/assets/b.txt"), std::string(5000, 'b'));
}

TEST_F(CatalogTest, ExportRefusalsWriteNothing) {
  const fs::path out = tmp_ / "out.tarnplugin";
  // One refused export: the plugin starts out valid, and each case adds a single manifest field or
  // a single file to spoil it.
  struct Case {
    std::string label;
    std::string extra_manifest;
    std::string extra_file;
    // Separates the two kinds of refusal: unexpected content makes the package invalid, while an
    // unmet version or platform makes it incompatible.
    std::string code;
  } cases[] = {
      {"note at the top", "", "note.txt", "market_package_invalid"},
      {"capital runtime data", "", "Data.json", "market_package_invalid"},
      {"runtime data deeper", "", "assets/data.json", "market_package_invalid"},
      {"newer application", R"(,"minAppVersion":"0.2.0")", "", "market_plugin_incompatible"},
      {"other platform", R"(,"platforms":["server"])", "", "market_plugin_incompatible"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path dir = tmp_ / "p";
    // The cases share one folder, so an extra file from the case before would otherwise cause the
    // wrong refusal.
    fs::remove_all(dir);
    plugin_folder(dir, "demo", "1.0.0", c.extra_manifest);
    // An empty name means that the case is spoiled by its manifest alone.
    if (!c.extra_file.empty()) write_file(dir / c.extra_file, "x");
    auto got = pack(dir, out, settings_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code);
    // All cases share one output path that is never cleared, so a file written by any of them
    // would show up here.
    EXPECT_FALSE(fs::exists(out));
  }
}

}  // namespace
}  // namespace ledger_commands::market
