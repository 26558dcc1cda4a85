/*
 * Checks how a plugin's folder under .ledger/plugins is read, written and refused, then how
 * installed plugins are listed and switched. The tests plant files directly on disk, call the
 * _impl functions through a LedgerAssets opened on the same temporary root, and compare the result
 * and, for several refused saves, the bytes left behind. Two rules run through them: a missing
 * data or settings file loads as JSON null, and a file reached through a symbolic link reads as
 * missing yet is refused on save.
 */
#include "corvane_app_lib/plugins/plugin_files.h"

#include <sys/stat.h>

#include "corvane_app_lib/state.h"
#include "ledger_core/store/local_store.h"
#include "support.h"
#include "swapping_store.h"

namespace corvane_app_lib::plugins {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// GoogleTest builds a new fixture for each test, so each one starts with its own temporary ledger
// root; repeated calls to assets() within a test open that same root.
class PluginFilesTest : public ::testing::Test {
 protected:
  LedgerAssets assets() {
    auto a = state::ledger_assets(dir.path().string());
    EXPECT_TRUE(a.has_value());
    return *a;
  }
  // Only builds the path. A test that places a link there first has to create the folder itself,
  // because create_symlink does not make parent directories.
  std::filesystem::path plugin_dir(const std::string& id) {
    return dir / (".ledger/plugins/" + id);
  }
  TempDir dir;
};

// The cases pin a length of 1 to 64 bytes and a letter or digit in first place, while '.', '-' and
// '_' are accepted further in. The 64 and 65 byte strings sit on either side of the limit.
TEST(PluginId, FollowsTheRule) {
  const struct {
    std::string id;
    bool ok;
  } cases[] = {
      {"", false},
      {std::string(65, 'a'), false},
      {std::string(64, 'a'), true},
      {"a", true},
      {"7", true},
      {"bank-sync.v2_x", true},
      {"ünicode", false},
      {".hidden", false},
      {"-dash", false},
      {"_under", false},
      {"has space", false},
      {"a/b", false},
      {"..", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto got = validate_plugin_id(c.id);
    EXPECT_EQ(got.has_value(), c.ok);
    if (!c.ok) {
      // The error repeats the refused id in full, even when it is empty or 65 bytes long.
      EXPECT_EQ(got.error(), ApiError::make("invalid_plugin_id", "非法插件 id：" + c.id));
    }
  }
}

TEST_F(PluginFilesTest, EmptyRootIsUnavailable) {
  auto got = state::ledger_assets("");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "ledger_unavailable");
  // rfind with start position 0 can match only at index 0, so this is a prefix check; what follows
  // the prefix is left open.
  EXPECT_EQ(got.error().message.rfind("无法打开账本目录：", 0), 0u);
}

TEST_F(PluginFilesTest, LoadAnswersNullForMissingOrNullAndRefusesBadJson) {
  auto a = assets();
  EXPECT_EQ(*plugin_data_load_impl(a, "p"), nlohmann::json());
  write_file(plugin_dir("p") / "data.json", "null");
  EXPECT_EQ(*plugin_data_load_impl(a, "p"), nlohmann::json());

  // An empty file is not the same as a missing one: it holds no JSON value, so the load fails
  // instead of answering null.
  write_file(plugin_dir("p") / "data.json", "");
  auto empty = plugin_data_load_impl(a, "p");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, "plugin_data_invalid");

  write_file(plugin_dir("p") / "settings.json", "{oops");
  auto bad = plugin_settings_load_impl(a, "p");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "plugin_settings_invalid");
  EXPECT_EQ(bad.error().message.rfind("插件数据不是合法 JSON：", 0), 0u);

  // The bytes 0xFF and 0xFE never occur in UTF-8. This failure is plugin_unavailable with the
  // file's relative path, unlike text that decodes but does not parse, which gives
  // plugin_settings_invalid.
  write_file(plugin_dir("p") / "settings.json", "\xff\xfe");
  auto not_utf8 = plugin_settings_load_impl(a, "p");
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().code, "plugin_unavailable");
  EXPECT_EQ(not_utf8.error().message.rfind("plugins/p/settings.json：", 0), 0u);
}

TEST_F(PluginFilesTest, SaveCreatesTheFolderAndSortsKeys) {
  auto a = assets();
  auto value = nlohmann::json::parse(R"({"z":1,"b":{"y":true,"a":[1,"x"]},"a":null})");
  ASSERT_TRUE(plugin_data_save_impl(a, "fresh", value));
  // Saved text is indented by two spaces and ends with a newline. Object keys are sorted at each
  // level (a, b, z, and inside b: a, y), while the array keeps its own order.
  EXPECT_EQ(read_file(plugin_dir("fresh") / "data.json"),
            "{\n  \"a\": null,\n  \"b\": {\n    \"a\": [\n      1,\n      \"x\"\n    ],\n    "
            "\"y\": true\n  },\n"
            "  \"z\": 1\n}\n");
  EXPECT_EQ(*plugin_data_load_impl(a, "fresh"), value);
  EXPECT_EQ(plugin_settings_save_impl(a, "../x", 1).error().code, "invalid_plugin_id");
}

TEST_F(PluginFilesTest, AFileReachedThroughALinkOutsideIsMissingAndNotWrittenThrough) {
  TempDir outside;
  std::filesystem::create_directories(plugin_dir("p"));
  write_file(outside / "data.json", "{}");
  std::filesystem::create_symlink(outside / "data.json", plugin_dir("p") / "data.json");
  auto a = assets();
  // The load is a success holding null, as for an absent file; only the save reports the escape.
  EXPECT_EQ(plugin_data_load_impl(a, "p"), nlohmann::json());
  EXPECT_EQ(plugin_data_save_impl(a, "p", 2).error(),
            ApiError::make("path_outside_ledger", "路径越界：plugins/p/data.json"));
  EXPECT_EQ(read_file(outside / "data.json"), "{}");
}

TEST_F(PluginFilesTest, PluginFilesReachedThroughALinkInsideTheLedgerAreMissing) {
  write_file(plugin_dir("q") / "main.js", "q();");
  write_file(plugin_dir("q") / "data.json", "1");
  write_file(plugin_dir("q") / "settings.json", "2");
  // "p" links each of its files to those of "q"; "r" is a link to the folder of "q".
  std::filesystem::create_directories(plugin_dir("p"));
  for (const char* file : {"main.js", "data.json", "settings.json"}) {
    // A relative link target is resolved from the folder that holds the link, so
    // plugins/p/data.json leads to plugins/q/data.json.
    std::filesystem::create_symlink(std::string("../q/") + file, plugin_dir("p") / file);
  }
  std::filesystem::create_directory_symlink("q", plugin_dir("r"));
  auto a = assets();
  // As a control, q's own data loads as 1, so the nulls expected for p and r come from the links
  // and not from unreadable files.
  ASSERT_EQ(*plugin_data_load_impl(a, "q"), 1);
  for (const char* id : {"p", "r"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(*plugin_data_load_impl(a, id), nlohmann::json());
    EXPECT_EQ(*plugin_settings_load_impl(a, id), nlohmann::json());
    auto script = plugin_script_impl(a, id);
    ASSERT_FALSE(script);
    EXPECT_EQ(script.error().code, "plugin_unavailable");
    EXPECT_EQ(script.error().message.rfind("plugins/" + std::string(id) + "/main.js：", 0), 0u);
    // What reads as missing is not written through either.
    for (const char* file : {"data.json", "settings.json"}) {
      const std::string rel = "plugins/" + std::string(id) + "/" + file;
      // file is a const char*, so one side is made a std::string to compare the characters and not
      // the addresses.
      auto saved = file == std::string("data.json") ? plugin_data_save_impl(a, id, 5)
                                                    : plugin_settings_save_impl(a, id, 5);
      // The target lies within the ledger, so the code is plugin_unavailable here, not
      // path_outside_ledger as for a link leading out.
      EXPECT_EQ(saved.error(), ApiError::make("plugin_unavailable", rel + "：不跟随符号链接"));
    }
  }
  EXPECT_EQ(read_file(plugin_dir("q") / "data.json"), "1");
  EXPECT_EQ(read_file(plugin_dir("q") / "settings.json"), "2");
}

TEST_F(PluginFilesTest, AValueTooDeepForTheNextLoadIsRefusedAndTheFileKept) {
  auto nested = [](std::size_t levels) {
    nlohmann::json v = "x";
    // Each pass wraps the previous value in one more object: nested(2) is {"k":{"k":"x"}}. The new
    // object is complete before it is assigned, so v can be both source and target.
    for (std::size_t i = 0; i < levels; ++i) v = nlohmann::json::object({{"k", std::move(v)}});
    return v;
  };
  auto a = assets();
  ASSERT_TRUE(plugin_data_save_impl(a, "p", nested(127)));
  EXPECT_EQ(*plugin_data_load_impl(a, "p"), nested(127));
  const std::string kept = read_file(plugin_dir("p") / "data.json");
  // 128 is the first depth over the limit; 15000 shows that a far deeper value gets the same
  // error.
  for (std::size_t levels : {128u, 15000u}) {
    SCOPED_TRACE(levels);
    EXPECT_EQ(plugin_data_save_impl(a, "p", nested(levels)).error(),
              ApiError::make("invalid_argument", "插件数据嵌套过深：最多 127 层"));
    EXPECT_EQ(plugin_settings_save_impl(a, "p", nested(levels)).error().code, "invalid_argument");
  }
  EXPECT_EQ(read_file(plugin_dir("p") / "data.json"), kept);
  // settings.json never existed here, so a refused save must not leave even an empty file.
  EXPECT_FALSE(std::filesystem::exists(plugin_dir("p") / "settings.json"));
}

TEST_F(PluginFilesTest, AScriptSwappedAfterItsSizeWasTakenIsNotReadPastTheLimit) {
  write_file(plugin_dir("p") / "main.js", "small();");
  auto inner = ledger_core::store::LocalStore::create(dir.path());
  ASSERT_TRUE(inner);
  auto swapping = std::make_shared<testing::SwappingStore>(*inner, ".ledger/plugins/p/main.js", 1);
  const LedgerAssets a(swapping);
  auto script = plugin_script_impl(a, "p");
  // One byte beyond the limit is enough to tell that a script is too large, so no read may be
  // larger than that, whatever size was taken earlier.
  EXPECT_LE(swapping->largest_read(), kMaxScriptBytes + 1);
  // Both outcomes are accepted: the small script read whole, or the size error.
  if (script) {
    EXPECT_EQ(*script, "small();");
  } else {
    EXPECT_EQ(script.error().code, "plugin_too_large");
  }
}

TEST_F(PluginFilesTest, ScriptSizeLimit) {
  auto a = assets();
  auto missing = plugin_script_impl(a, "p");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "plugin_unavailable");

  // 4194304 bytes are still accepted; 4194305 is the first refused size.
  write_file(plugin_dir("p") / "main.js", std::string(kMaxScriptBytes, 'x'));
  auto exact = plugin_script_impl(a, "p");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), kMaxScriptBytes);

  write_file(plugin_dir("p") / "main.js", std::string(kMaxScriptBytes + 1, 'x'));
  EXPECT_EQ(plugin_script_impl(a, "p").error(),
            ApiError::make("plugin_too_large", "插件脚本超过 4194304 字节：p"));

  // A pipe has no size to check, and reading it could block for ever.
  std::filesystem::remove(plugin_dir("p") / "main.js");
  // mkfifo fails when the path exists, so the regular file has to be removed first.
  ASSERT_EQ(::mkfifo((plugin_dir("p") / "main.js").c_str(), 0600), 0);
  EXPECT_EQ(plugin_script_impl(a, "p").error().code, "plugin_unavailable");
}

}  // namespace
}  // namespace corvane_app_lib::plugins

#include "corvane_app_lib/plugins/package_state.h"

namespace corvane_app_lib::plugins {
namespace {

TEST(PackageState, ListsAndSwitchesInTheApplicationsOwnProcess) {
  testing::TempDir dir;
  auto assets = *state::ledger_assets(dir.path().string());
  EXPECT_TRUE(plugins_state_impl(assets).plugins.empty());

  // The returned state and a fresh read must agree, which shows that the master switch was stored
  // and not just echoed.
  auto master = plugins_set_enabled_impl(assets, false);
  ASSERT_TRUE(master) << master.error();
  EXPECT_FALSE(master->enabled);
  EXPECT_FALSE(plugins_state_impl(assets).enabled);
  // A plugin that is not installed is switched all the same; the package manager's own refusal
  // of a bad id reaches the caller unchanged.
  auto absent = plugin_set_enabled_impl(assets, "absent", true);
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_TRUE(absent->plugins.empty());
  auto bad = plugin_set_enabled_impl(assets, "../x", true);
  ASSERT_FALSE(bad);
  // The code is invalid_argument here, while saving settings under the same id answers
  // invalid_plugin_id.
  EXPECT_EQ(bad.error().code, "invalid_argument");
}

TEST(PackageState, AManifestReachedThroughALinkIsMissing) {
  testing::TempDir dir;
  const auto plugins = dir / ".ledger/plugins";
  testing::write_file(plugins / "real/manifest.json",
                      R"({"id":"real","name":"R","version":"1.0.0","apiVersion":1})");
  // This manifest is well formed and its id matches the folder name, which leaves the link as the
  // reason it counts as missing.
  testing::write_file(plugins / "elsewhere.json",
                      R"({"id":"linked","name":"L","version":"1.0.0","apiVersion":1})");
  for (const char* id : {"real", "linked"}) testing::write_file(plugins / id / "main.js", "x");
  // The loop above has to run first, since its main.js makes the linked folder exist. The target
  // is relative to that folder and leads to plugins/elsewhere.json.
  std::filesystem::create_symlink("../elsewhere.json", plugins / "linked/manifest.json");
  auto state = plugins_state_impl(*state::ledger_assets(dir.path().string()));
  ASSERT_EQ(state.plugins.size(), 1u);
  EXPECT_EQ(state.plugins[0].id, "real");
  ASSERT_FALSE(state.errors.empty());
  EXPECT_EQ(state.errors[0].rfind("linked：manifest.json 无效", 0), 0u) << state.errors[0];
}

}  // namespace
}  // namespace corvane_app_lib::plugins
