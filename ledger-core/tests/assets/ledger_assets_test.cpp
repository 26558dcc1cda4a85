/*
 * Runs LedgerAssets against a real ledger folder on disk and checks both what its calls return and
 * which bytes they leave below ".ledger". Each test starts from a fresh temporary root, then
 * writes through the class and looks with plain file calls, or the other way round, so that a
 * mistake in one direction cannot cancel itself out. JSON is taken three ways: as a plain value,
 * through a record's field table, and through functions the caller hands in. The last test forks,
 * so it depends on no other thread running at that moment.
 */
#include "ledger_core/assets/ledger_assets.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/temp_dir.h"
#include "ledger_core/store/local_store.h"

namespace ledger_core::assets {
namespace {

namespace fs = std::filesystem;
using ledger_core::testing::read_file;
using ledger_core::testing::TempDir;
using ledger_core::testing::write_file;

class LedgerAssetsTest : public ::testing::Test {
 protected:
  // Makes only the ledger root, not ".ledger": a test that places files there by hand creates the
  // folder first. A failed assertion here keeps the test body from running, so no test meets a
  // null `assets_`.
  void SetUp() override {
    root_ = tmp_.path() / "ledger";
    fs::create_directories(root_);
    auto store = store::LocalStore::create(root_);
    ASSERT_TRUE(store);
    assets_ = std::make_unique<LedgerAssets>(*store);
  }
  // Joins plain paths without the mapping under test; `meta("")` is the metadata folder itself.
  fs::path meta(const std::string& rel) const { return root_ / ".ledger" / rel; }

  // Declared first and so destroyed last, after the assets object that works inside this folder.
  TempDir tmp_;
  fs::path root_;
  std::unique_ptr<LedgerAssets> assets_;
};

TEST_F(LedgerAssetsTest, PathsMapIntoTheMetadataFolder) {
  struct {
    const char* path;
    const char* mapped;
  } cases[] = {{"jobs.json", ".ledger/jobs.json"},
               {"./jobs.json", ".ledger/jobs.json"},
               {"jobs.json/", ".ledger/jobs.json"},
               {"", ".ledger"},
               {"plugins//demo", ".ledger/plugins/demo"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto mapped = assets_->path(c.path);
    ASSERT_TRUE(mapped);
    // Compared as text: two fs::path values are equal even if one has a doubled slash, so
    // "plugins//demo" left as it is would pass a path comparison.
    EXPECT_EQ(mapped->native(), c.mapped);
  }
  // Seen from ".ledger", "../main.bean" names this existing file, so the false answers below come
  // from the refusal and not from a missing file.
  write_file(root_ / "main.bean", "main");
  // "a/../b" would stay inside the folder and is refused all the same: a ".." is not folded away.
  for (const char* bad : {"../main.bean", "/etc/passwd", "a/../b"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(assets_->path(bad).error(),
              IoError::invalid_input("路径必须是账本根目录内的相对路径"));
    EXPECT_EQ(assets_->read(bad).error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(assets_->write(bad, "x").error().kind, IoErrorKind::InvalidInput);
    EXPECT_FALSE(assets_->exists(bad));
    EXPECT_FALSE(assets_->is_file(bad));
    // This call has no error to return; for a refused path it falls back to the metadata folder.
    EXPECT_EQ(assets_->display_path(bad), root_ / ".ledger");
  }
  EXPECT_EQ(read_file(root_ / "main.bean"), "main");
  EXPECT_EQ(assets_->display_path("snippets"), root_ / ".ledger/snippets");
  EXPECT_EQ(assets_->display_path(""), root_ / ".ledger");
}

TEST_F(LedgerAssetsTest, WriteCreatesFoldersAndRefusesLinksOut) {
  // Not even ".ledger" exists yet, so this one write has to create three levels of folders. The
  // rename below does the same for its target.
  ASSERT_TRUE(assets_->write("plugins/demo/data.json", "{}"));
  EXPECT_EQ(read_file(meta("plugins/demo/data.json")), "{}");
  EXPECT_TRUE(assets_->is_dir("plugins/demo"));

  ASSERT_TRUE(assets_->rename("plugins/demo/data.json", "archive/2024/data.json"));
  EXPECT_EQ(read_file(meta("archive/2024/data.json")), "{}");

  // A metadata folder that is a link out of the ledger is never written through.
  TempDir other;
  // The real folder has to go first, as a link cannot be created over an existing name.
  fs::remove_all(root_ / ".ledger");
  fs::create_directory_symlink(other.path(), root_ / ".ledger");
  for (auto result : {assets_->write("jobs.json", "x"), assets_->append_line("audit.log", "x"),
                      assets_->create_dir_all("plugins")}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), IoError::permission_denied("路径越出账本根目录"));
  }
  EXPECT_FALSE(assets_->exists("jobs.json"));
  // The link's target is still empty, so the refusals came before any folder or file was created
  // there.
  EXPECT_TRUE(fs::is_empty(other.path()));
}

TEST_F(LedgerAssetsTest, AppendLineAddsOneLineFeedPerLine) {
  // The steps build on one file, and `content` is the whole file after each. "b\n" brings its own
  // line feed and gets no second one; an empty text still adds a blank line.
  struct {
    const char* text;
    const char* content;
  } steps[] = {{"a", "a\n"}, {"b\n", "a\nb\n"}, {"", "a\nb\n\n"}, {"c", "a\nb\n\nc\n"}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.text);
    ASSERT_TRUE(assets_->append_line("logs/audit.log", s.text));
    EXPECT_EQ(read_file(meta("logs/audit.log")), s.content);
  }
  // The line feed goes after the new text only: a file whose last line is open has that line
  // continued, giving "no endmore".
  write_file(meta("open.log"), "no end");
  ASSERT_TRUE(assets_->append_line("open.log", "more"));
  EXPECT_EQ(read_file(meta("open.log")), "no endmore\n");

  fs::create_directories(meta("dir.log"));
  EXPECT_FALSE(assets_->append_line("dir.log", "x"));
}

TEST_F(LedgerAssetsTest, ReadJson) {
  fs::create_directories(meta(""));
  struct {
    const char* name;
    std::string bytes;  // not written for missing.json
    // `ok` says whether the call succeeds, `has_value` whether there was a file. A missing file is
    // a success without a value, but an empty one is a Json error. `kind` is compared only where
    // `ok` is false.
    bool ok;
    bool has_value;
    AssetError::Kind kind;
  } cases[] = {
      {"missing.json", "", true, false, {}},
      {"empty.json", "", false, false, AssetError::Kind::Json},
      {"brace.json", "{", false, false, AssetError::Kind::Json},
      {"trailing.json", "{} x", false, false, AssetError::Kind::Json},
      {"latin1.json", "{\"a\": \"\xe9\"}", false, false, AssetError::Kind::Io},
      {"spaced.json", " \n{\"a\": [1, 2]}\n\n", true, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) != "missing.json") write_file(meta(c.name), c.bytes);
    auto value = assets_->read_json(c.name);
    ASSERT_EQ(value.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(value->has_value(), c.has_value);
      continue;
    }
    EXPECT_EQ(value.error().kind, c.kind);
    EXPECT_EQ(value.error().path, c.name);
    const std::string shown = value.error().to_string();
    // `rfind` with position 0 matches only at the start, so this checks the prefix. The full-width
    // colon takes three bytes in UTF-8, hence the 3 in the next check.
    EXPECT_EQ(shown.rfind(std::string(c.name) + "：", 0), 0u) << shown;
    EXPECT_GT(shown.size(), std::string(c.name).size() + 3) << "a reason follows";
  }
  auto spaced = assets_->read_json("spaced.json");
  ASSERT_TRUE(spaced && *spaced);
  EXPECT_EQ(**spaced, nlohmann::json({{"a", {1, 2}}}));
  auto latin1 = assets_->read_json("latin1.json");
  EXPECT_EQ(latin1.error(),
            AssetError::io_error("latin1.json", IoError::invalid_data("账本资产不是 UTF-8")));
  EXPECT_EQ(latin1.error().to_string(), "latin1.json：账本资产不是 UTF-8");
}

TEST_F(LedgerAssetsTest, WriteJsonIsPrettyWithOneFinalLineFeed) {
  ASSERT_TRUE(assets_->write_json("jobs.json", nlohmann::json{{"b", 1}, {"a", {1, "x"}}}));
  // The keys come out sorted, "a" before "b" although "b" was given first, because nlohmann::json
  // keeps its objects ordered by key.
  EXPECT_EQ(read_file(meta("jobs.json")),
            "{\n  \"a\": [\n    1,\n    \"x\"\n  ],\n  \"b\": 1\n}\n");
  auto back = assets_->read_json("jobs.json");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((**back)["b"], 1);

  // A value the writer cannot encode fails as Json and leaves the old file whole.
  auto bad = assets_->write_json("jobs.json", nlohmann::json{{"a", std::string("\xff")}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, AssetError::Kind::Json);
  EXPECT_EQ(bad.error().path, "jobs.json");
  // Both ends of the old text are checked, so a file emptied or cut short by the failed write
  // would show.
  EXPECT_EQ(read_file(meta("jobs.json")).back(), '\n');
  EXPECT_EQ(read_file(meta("jobs.json")).substr(0, 2), "{\n");
}

TEST_F(LedgerAssetsTest, JsonValuesUseTheProjectReaderAndWriter) {
  fs::create_directories(meta(""));
  struct {
    const char* name;
    std::string bytes;
    std::string shown;
  } cases[] = {
      {"empty.json", "", "empty.json：EOF while parsing a value at line 1 column 0"},
      {"trailing.json", "{}\n x", "trailing.json：trailing characters at line 2 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(meta(c.name), c.bytes);
    auto value = assets_->read_json(c.name);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().to_string(), c.shown);
  }
  // Floats in their shortest form, as every other JSON text of the system.
  ASSERT_TRUE(assets_->write_json("n.json", nlohmann::json{{"big", 1e20}, {"half", 0.5}}));
  EXPECT_EQ(read_file(meta("n.json")), "{\n  \"big\": 1e20,\n  \"half\": 0.5\n}\n");
}

struct Plan {
  std::string mode;
  bool enabled = false;
};

}  // namespace
}  // namespace ledger_core::assets

// Stands outside ledger_core::assets because a specialization must be declared in a namespace that
// encloses its template's, and before the first use of Plan as JSON below.
template <>
struct ledger_core::json::Record<ledger_core::assets::Plan> {
  using R = ledger_core::assets::Plan;
  static constexpr std::string_view name = "Plan";
  // The tuple's order is the order of the keys in the file: "mode" comes before "enabled", where a
  // sorted object would have them the other way round.
  static constexpr auto fields = std::tuple{field("mode", &R::mode), field("enabled", &R::enabled)};
};

namespace ledger_core::assets {
namespace {

TEST_F(LedgerAssetsTest, TypedRecordsThroughTheirFieldTables) {
  auto none = assets_->read_json<Plan>("plan.json");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Written in declaration order, read back by the record's own reader.
  ASSERT_TRUE(assets_->write_json("plan.json", Plan{"daily", true}));
  EXPECT_EQ(read_file(meta("plan.json")), "{\n  \"mode\": \"daily\",\n  \"enabled\": true\n}\n");
  auto plan = assets_->read_json<Plan>("plan.json");
  ASSERT_TRUE(plan && *plan);
  EXPECT_EQ((*plan)->mode, "daily");
  EXPECT_TRUE((*plan)->enabled);

  write_file(meta("plan.json"), "{\"enabled\": true}");
  auto missing = assets_->read_json<Plan>("plan.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, AssetError::Kind::Json);
  // Column 17 is the closing brace of the 17-byte text: only at the end of the object is it
  // certain that `mode` will not come.
  EXPECT_EQ(missing.error().to_string(), "plan.json：missing field `mode` at line 1 column 17");
  EXPECT_FALSE(assets_->write_json("plan.json", Plan{"bad\xff", false}));
  EXPECT_EQ(read_file(meta("plan.json")), "{\"enabled\": true}");
}

struct Gate {
  std::string mode;
};

// Reads a format that is deliberately not JSON, which shows that the bytes reach the caller's
// function without being parsed first.
Result<Gate, std::string> decode_gate(std::string_view text) {
  if (text.rfind("mode=", 0) != 0) return make_unexpected(std::string("missing field `mode`"));
  // For "mode=on\n" the line feed is at 7, so 7 - 5 = 2 characters are taken. Without a line feed,
  // npos - 5 is still far beyond the text and `substr` stops at its end.
  return Gate{std::string(text.substr(5, text.find('\n') - 5))};
}

// Returns the text without a final line feed; `write_json_with` adds it, as the test below sees in
// "mode=on\n". An empty mode provides the failing case.
Result<std::string, std::string> encode_gate(const Gate& gate) {
  if (gate.mode.empty()) return make_unexpected(std::string("empty mode"));
  return "mode=" + gate.mode;
}

TEST_F(LedgerAssetsTest, RecordsThroughTheirOwnReaderAndWriter) {
  auto none = assets_->read_json_with("gate.json", decode_gate);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(assets_->write_json_with("gate.json", Gate{"on"}, encode_gate));
  EXPECT_EQ(read_file(meta("gate.json")), "mode=on\n");
  auto gate = assets_->read_json_with("gate.json", decode_gate);
  ASSERT_TRUE(gate && *gate);
  EXPECT_EQ((*gate)->mode, "on");

  EXPECT_EQ(assets_->write_json_with("gate.json", Gate{""}, encode_gate).error(),
            AssetError::json("gate.json", "empty mode"));
  // Valid JSON, yet refused: `decode_gate` alone decides, and its message is shown behind the file
  // name.
  write_file(meta("gate.json"), "{}");
  EXPECT_EQ(assets_->read_json_with("gate.json", decode_gate).error().to_string(),
            "gate.json：missing field `mode`");
}

TEST_F(LedgerAssetsTest, CopyFromNeverOverwrites) {
  TempDir src_dir;
  fs::create_directories(src_dir / "pkg/lib/deep");
  write_file(src_dir / "pkg/manifest.json", "new manifest");
  write_file(src_dir / "pkg/main.js", "new main");
  write_file(src_dir / "pkg/lib/deep/util.js", "util");
  auto source = store::LocalStore::create(src_dir.path());
  ASSERT_TRUE(source);

  fs::create_directories(meta("plugins/demo"));
  // Already at the destination before the copy: it must keep its bytes while the files around it
  // are still filled in.
  write_file(meta("plugins/demo/manifest.json"), "kept");
  ASSERT_TRUE(assets_->copy_from(**source, "pkg", "plugins/demo"));
  EXPECT_EQ(read_file(meta("plugins/demo/manifest.json")), "kept");
  EXPECT_EQ(read_file(meta("plugins/demo/main.js")), "new main");
  EXPECT_EQ(read_file(meta("plugins/demo/lib/deep/util.js")), "util");

  auto missing = assets_->copy_from(**source, "nothing", "plugins/x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, AssetError::Kind::Io);
  // A failure to read names the path in the source store; the refused destination below is named
  // by its target path instead.
  EXPECT_EQ(missing.error().path, "nothing");
  EXPECT_EQ(missing.error().io.kind, IoErrorKind::NotFound);

  auto refused = assets_->copy_from(**source, "pkg", "../escape");
  ASSERT_FALSE(refused);
  // The path is that of an entry below the target, the package's folder "lib", and not the bare
  // "../escape" that was passed in.
  EXPECT_EQ(refused.error().path, "../escape/lib");
  EXPECT_EQ(refused.error().io.kind, IoErrorKind::InvalidInput);
}

// Appends from several threads in each of two processes: every line arrives exactly once.
TEST_F(LedgerAssetsTest, ConcurrentAppendersLoseNoLine) {
  constexpr int kThreads = 4;
  constexpr int kLines = 40;
  // Returns the number of failed appends instead of asserting, since the child process can report
  // only through its exit code. All its threads are joined before it returns.
  auto append_all = [&](const std::string& who) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop changes it while the thread may still be
      // starting.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          const std::string line = who + "-" + std::to_string(t) + "-" + std::to_string(i);
          if (!assets_->append_line("audit.log", line)) ++failures;
        }
      });
    }
    for (auto& th : threads) th.join();
    return failures.load();
  };

  // Forked before this test starts any thread: a child gets only the forking thread, and a lock
  // held by another would stay locked in it for good.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // `_exit` ends the child without running destructors or exit handlers, so its copies of the
  // fixture and of the test runner do nothing a second time.
  if (child == 0) ::_exit(append_all("child") == 0 ? 0 : 1);
  EXPECT_EQ(append_all("parent"), 0);
  int status = 0;
  // Waits for the child before the log is read; otherwise its last lines could still be on their
  // way.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::istringstream in(read_file(meta("audit.log")));
  std::multiset<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.insert(line);
  // 2 processes x 4 threads x 40 lines = 320. The multiset keeps duplicates, so this total
  // together with one hit for each expected line leaves no room for a torn, doubled or foreign
  // line.
  EXPECT_EQ(lines.size(), 2u * kThreads * kLines);
  for (const char* who : {"parent", "child"}) {
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kLines; ++i) {
        const std::string line =
            std::string(who) + "-" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_EQ(lines.count(line), 1u) << line;
      }
    }
  }
}

}  // namespace
}  // namespace ledger_core::assets
