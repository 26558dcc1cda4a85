/*
 * Checks how the UI state of one ledger is loaded, saved and merged in the "ui.json" of its state
 * folder. The fixture makes a fresh ledger and its state folder; a test then puts a chosen file,
 * FIFO or folder at the new or the legacy path and calls the load or a writer. Results are read
 * through the load, which sees only known fields, or from the raw file, which also shows unknown
 * keys and layout. Threads and a second process then write different keys of one file, where no
 * writer may undo another's.
 */
#include "corvane_app_lib/plugins/ui_state.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "corvane_app_lib/state.h"
#include "ostrel/device.h"
#include "support.h"

namespace corvane_app_lib::plugins {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class UiStateTest : public ::testing::Test {
 protected:
  // remember() has to follow the change of TARNWICK_HOME, so that the state folder comes from this
  // test's own home. A failed ASSERT here keeps the test body from running, so load() can
  // dereference assets unchecked.
  void SetUp() override {
    env.set("TARNWICK_HOME", (home / "data").string());
    auto made = state::remember(ledger.path().string());
    ASSERT_TRUE(made);
    state_dir = *made;
    auto a = state::ledger_assets(ledger.path().string());
    ASSERT_TRUE(a);
    assets.emplace(*a);
  }
  Result<UiState, ApiError> load() { return ui_state_load_impl(state_dir, *assets); }
  // Parses the raw file and so shows unknown keys that a UiState has no field for; throws when the
  // file is not JSON.
  nlohmann::json stored() { return nlohmann::json::parse(read_file(ui_state_path(state_dir))); }
  fs::path legacy() { return ledger / ".ledger/ui.json"; }

  TempDir home;
  TempDir ledger;
  testing::EnvGuard env;
  fs::path state_dir;
  std::optional<ledger_core::assets::LedgerAssets> assets;
};

TEST_F(UiStateTest, StateFolderIsTheDeviceFolderOfTheCanonicalRoot) {
  EXPECT_EQ(state_dir, ostrel::device::state_dir(ledger.path()));
  EXPECT_TRUE(fs::is_directory(state_dir));
  fs::create_symlink(ledger.path(), home / "link");
  // The path goes through a symlink and ends in a slash, yet must give the same folder; otherwise
  // one ledger would have two states.
  EXPECT_EQ(*state::remember((home / "link").string() + "/"), state_dir);

  for (const std::string& root : std::vector<std::string>{"", (home / "missing").string()}) {
    auto got = state::remember(root);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, "ledger_unavailable");
    EXPECT_EQ(got.error().message.rfind("无法读取账本目录：", 0), 0u);
  }
}

TEST_F(UiStateTest, NothingStoredAnswersDefaultsAndWritesNothing) {
  auto got = load();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, UiState{});
  EXPECT_FALSE(fs::exists(ui_state_path(state_dir)));
  EXPECT_EQ(
      ledger_core::json::to_text(*got),
      R"({"version":1,"coreBundleEnabled":true,"commandPaletteEnabled":true,"activeMain":"core.balance",)"
      R"("defaultMain":"core.balance","declinedDefaults":[],"cardOrder":[],"viewOrder":[],)"
      R"("viewOptions":{"filter":"","sort":"","group":""},"theme":"system"})");
}

TEST_F(UiStateTest, ReadsPartialRecordsAndRefusesBadOnes) {
  // An object may omit fields, and an array fills them by position: [2,false] sets version and
  // core_bundle_enabled and leaves the other eight at their defaults. Among the refused are
  // 4294967296, which is 2^32 and one past the largest unsigned 32-bit value, null where a string
  // belongs, a repeated key, and an array of eleven items for ten fields.
  const struct {
    std::string content;
    std::optional<UiState> expected;  // none: "ui_state_invalid"
  } cases[] = {
      {R"({"theme":"dark","unknown":5})",
       [] {
         UiState s;
         s.theme = "dark";
         return s;
       }()},
      {"[]", UiState{}},
      {R"([2,false])",
       [] {
         UiState s;
         s.version = 2;
         s.core_bundle_enabled = false;
         return s;
       }()},
      {R"({"version":-1})", std::nullopt},
      {R"({"version":1.5})", std::nullopt},
      {R"({"version":4294967296})", std::nullopt},
      {R"({"cardOrder":"a"})", std::nullopt},
      {R"({"activeMain":null})", std::nullopt},
      {R"({"viewOptions":"x"})", std::nullopt},
      {R"({"theme":"a","theme":"b"})", std::nullopt},
      {R"([1,true,true,"a","b",[],[],[],{},"t",0])", std::nullopt},
      {"not json", std::nullopt},
      {R"("text")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(ui_state_path(state_dir), c.content);
    auto got = load();
    if (c.expected) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, "ui_state_invalid");
      EXPECT_EQ(got.error().message.rfind("UI 状态不是合法 JSON：", 0), 0u) << got.error().message;
    }
  }
  // The byte 0xff occurs in no UTF-8 text. This case has a message of its own, without the JSON
  // prefix checked above.
  write_file(ui_state_path(state_dir), "{\"theme\":\"\xff\"}");
  EXPECT_EQ(load().error(), ApiError::make("ui_state_invalid", "UI 状态不是 UTF-8"));
}

TEST_F(UiStateTest, WritersMergeOnlyTheirKeys) {
  write_file(ui_state_path(state_dir),
             R"({"future":{"b":1,"a":2},"panelOrder":[1],"sidebarWidth":3,"cardOrder":["c1"],)"
             R"("viewOptions":{"filter":"f","sort":"s","group":"g"}})");
  // Version 7, the card order and the filter are set only to show that the save ignores them: the
  // file gets version 1 and keeps "c1" and "f". The theme is taken from the record.
  UiState s;
  s.version = 7;
  s.theme = "dark";
  s.card_order = {"ignored"};
  s.view_options.filter = "ignored";
  ASSERT_TRUE(ui_state_save_impl(state_dir, s));
  // Keys come out sorted at each level, so "future" turns from b, a into a, b. That unknown key
  // survives, while "panelOrder" and "sidebarWidth" are dropped by the save.
  EXPECT_EQ(
      read_file(ui_state_path(state_dir)),
      "{\n  \"activeMain\": \"core.balance\",\n  \"cardOrder\": [\n    \"c1\"\n  ],\n"
      "  \"commandPaletteEnabled\": true,\n  \"coreBundleEnabled\": true,\n  \"declinedDefaults\": "
      "[],\n"
      "  \"defaultMain\": \"core.balance\",\n  \"future\": {\n    \"a\": 2,\n    \"b\": 1\n  },\n"
      "  \"theme\": \"dark\",\n  \"version\": 1,\n  \"viewOptions\": {\n    \"filter\": \"f\",\n"
      "    \"group\": \"g\",\n    \"sort\": \"s\"\n  },\n  \"viewOrder\": []\n}\n");
  EXPECT_FALSE(fs::exists(state_dir / "ui.tmp"));

  ASSERT_TRUE(ui_state_set_card_order_impl(state_dir, {}));
  ASSERT_TRUE(ui_state_set_view_options_impl(state_dir, BalanceViewOptions{"x", "y", "z"}));
  auto got = load();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->card_order.empty());
  EXPECT_EQ(got->view_options, (BalanceViewOptions{"x", "y", "z"}));
  EXPECT_EQ(got->theme, "dark");
  EXPECT_EQ(stored()["future"], nlohmann::json::parse(R"({"a":2,"b":1})"));
}

TEST_F(UiStateTest, AWrongStoredValueStaysUntilItsOwnerReplacesIt) {
  write_file(ui_state_path(state_dir), R"({"cardOrder":5})");
  // The save does not own "cardOrder", so the 5 stays and the load still refuses the whole record.
  // Only the setter of that key, called next, puts it right.
  ASSERT_TRUE(ui_state_save_impl(state_dir, UiState{}));
  EXPECT_EQ(load().error().code, "ui_state_invalid");
  ASSERT_TRUE(ui_state_set_card_order_impl(state_dir, {"a"}));
  EXPECT_EQ(load()->card_order, std::vector<std::string>{"a"});

  // A broken file does not stop a writer: it starts from an empty object.
  write_file(ui_state_path(state_dir), "\"text\"");
  ASSERT_TRUE(ui_state_set_card_order_impl(state_dir, {"b"}));
  EXPECT_EQ(stored(), nlohmann::json::parse(R"({"cardOrder":["b"]})"));
}

TEST_F(UiStateTest, AFifoInPlaceOfTheFileIsRefusedWithoutWaitingAndWithoutHoldingTheLock) {
  // A plain blocking open of a FIFO for reading waits until a writer appears, so a load that did
  // that would hang here instead of failing.
  ASSERT_EQ(::mkfifo(ui_state_path(state_dir).c_str(), 0600), 0);
  auto got = load();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ApiError::make("ui_state_unavailable",
                                        ui_state_path(state_dir).string() + "：不是普通文件"));
  // A change is written in its place, as over any file that does not read.
  ASSERT_TRUE(ui_state_set_card_order_impl(state_dir, {"x"}));
  EXPECT_TRUE(fs::is_regular_file(ui_state_path(state_dir)));
  EXPECT_EQ(load()->card_order, (std::vector<std::string>{"x"}));
}

TEST_F(UiStateTest, LegacyFileMovesByteForByteWhenItIsJson) {
  // The uneven spacing would be lost if the file were parsed and printed again, so equal bytes
  // show a plain move.
  const std::string bytes = "{ \"theme\" : \"dark\",\n\"x\":1 }";
  write_file(legacy(), bytes);
  auto got = load();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->theme, "dark");
  EXPECT_EQ(read_file(ui_state_path(state_dir)), bytes);
  EXPECT_FALSE(fs::exists(legacy()));

  // Valid JSON but no record: moved, then refused.
  fs::remove(ui_state_path(state_dir));
  write_file(legacy(), R"({"version":-1})");
  EXPECT_EQ(load().error().code, "ui_state_invalid");
  EXPECT_FALSE(fs::exists(legacy()));
}

TEST_F(UiStateTest, LegacyFileThatIsNotJsonStays) {
  write_file(legacy(), "{broken");
  auto got = load();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, UiState{});
  EXPECT_EQ(read_file(legacy()), "{broken");
  EXPECT_FALSE(fs::exists(ui_state_path(state_dir)));
}

// Each thread writes 0 to 19 in order, so whichever write to a key comes last, it is some thread's
// "19". A writer that merged into a stale copy could put back an older value of the other key.
TEST_F(UiStateTest, ConcurrentWritersKeepEachOthersKeys) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 20; ++n) {
        if (i % 2 == 0) {
          // A failed ASSERT leaves only this lambda, so the thread still ends and can be joined.
          ASSERT_TRUE(ui_state_set_card_order_impl(state_dir, {std::to_string(n)}));
        } else {
          ASSERT_TRUE(ui_state_set_view_options_impl(
              state_dir, BalanceViewOptions{std::to_string(n), "", ""}));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  auto got = load();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->card_order, std::vector<std::string>{"19"});
  EXPECT_EQ(got->view_options.filter, "19");
}

TEST_F(UiStateTest, AFailedWriteLeavesTheFileAsItWas) {
  ASSERT_TRUE(ui_state_set_card_order_impl(state_dir, {"kept"}));
  // What a killed writer of an older version left behind no longer stands in the way.
  fs::create_directory(state_dir / "ui.tmp");
  ASSERT_TRUE(ui_state_set_card_order_impl(state_dir, {"next"}));
  EXPECT_EQ(load()->card_order, std::vector<std::string>{"next"});

  // A folder in place of "ui.json" makes the rename fail: the folder stays as it was and no
  // temporary file is left behind.
  fs::remove(ui_state_path(state_dir));
  fs::create_directory(ui_state_path(state_dir));
  // The entry inside shows that the folder was not cleared to make room for the new file.
  write_file(ui_state_path(state_dir) / "inside", "x");
  auto got = ui_state_set_card_order_impl(state_dir, {"lost"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "ui_state_unavailable");
  EXPECT_EQ(got.error().message.rfind(ui_state_path(state_dir).string() + "：", 0), 0u);
  EXPECT_EQ(read_file(ui_state_path(state_dir) / "inside"), "x");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(state_dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  // The "ui.tmp" here is the folder made above, not a leftover of the failed write.
  EXPECT_EQ(names, (std::vector<std::string>{"ui.json", "ui.tmp"}));
}

// Two windows of one ledger are two processes writing one "ui.json": every write succeeds, the
// file is whole JSON at every moment, and neither loses the other's last key.
TEST_F(UiStateTest, TwoProcessesMergeIntoOneWholeFile) {
  constexpr int kRounds = 100;
  // 4000 names of 21 characters make about 84 kB of text per write, which widens the time in which
  // a half-written file could be seen.
  std::vector<std::string> long_order(4000, "card-with-a-long-name");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child reports through its exit code, since a test failure recorded here would not reach
    // the parent. _exit also skips destructors, so the fixture's temporary folders stay for the
    // parent.
    int failed = 0;
    for (int n = 0; n < kRounds; ++n) {
      long_order.back() = std::to_string(n);
      if (!ui_state_set_card_order_impl(state_dir, long_order)) ++failed;
    }
    ::_exit(failed == 0 ? 0 : 1);
  }
  int failed = 0;
  int broken = 0;
  for (int n = 0; n < kRounds; ++n) {
    if (!ui_state_set_view_options_impl(state_dir, BalanceViewOptions{std::to_string(n), "", ""}))
      ++failed;
    // With exceptions off, bad JSON gives a discarded value, which is not an object and so counts
    // as broken.
    auto now = nlohmann::json::parse(read_file(ui_state_path(state_dir)), nullptr, false);
    if (!now.is_object()) ++broken;
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process's writes failed";
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(broken, 0);
  auto got = load();
  ASSERT_TRUE(got);
  // Only the size is compared with long_order, because the child changed its own copy after the
  // fork; the parent's last element is still the long name.
  ASSERT_EQ(got->card_order.size(), long_order.size());
  EXPECT_EQ(got->card_order.back(), std::to_string(kRounds - 1));
  EXPECT_EQ(got->view_options.filter, std::to_string(kRounds - 1));
}

}  // namespace
}  // namespace corvane_app_lib::plugins
