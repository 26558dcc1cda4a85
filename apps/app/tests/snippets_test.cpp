/*
 * Runs the snippet scan, the gate file that names the enabled snippets, and the folder opener
 * against real files in a temporary ledger. Tests write files below .ledger, call load_state or
 * one of the _impl functions, then check the returned state, the bytes on disk or both. The scan
 * decides what can be enabled: a name in snippets.json counts only if the scan listed it.
 */
#include "corvane_app_lib/snippets.h"

#include <sys/stat.h>

#include "corvane_app_lib/state.h"
#include "ledger_core/store/local_store.h"
#include "support.h"
#include "swapping_store.h"

namespace corvane_app_lib::snippets {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class SnippetsTest : public ::testing::Test {
 protected:
  LedgerAssets assets() { return *state::ledger_assets(dir.path().string()); }
  fs::path snippets() { return dir / ".ledger/snippets"; }
  fs::path gate() { return dir / ".ledger/snippets.json"; }
  std::vector<std::string> files(const SnippetState& s) {
    std::vector<std::string> out;
    for (const auto& i : s.snippets) out.push_back(i.file);
    return out;
  }
  TempDir dir;
};

TEST_F(SnippetsTest, NoFolderGivesItsPathAndEmptyListsAndCreatesNothing) {
  auto s = load_state(assets());
  EXPECT_EQ(ledger_core::json::to_text(s),
            R"({"dir":")" + snippets().string() + R"(","snippets":[],"enabled":[],"errors":[]})");
  EXPECT_FALSE(fs::exists(dir / ".ledger"));
}

TEST_F(SnippetsTest, ScanListsCssFilesAndExplainsWhatItLeftOut) {
  write_file(snippets() / "b.css", "b{}");
  write_file(snippets() / "A.CSS", "a{}");
  write_file(snippets() / "c.css.bak", "x");
  write_file(snippets() / "notes.txt", "x");
  fs::create_directories(snippets() / "dir.css");
  // The limit is inclusive: exactly kMaxSnippetBytes is listed, one byte more lands in errors.
  write_file(snippets() / "exact.css", std::string(kMaxSnippetBytes, ' '));
  write_file(snippets() / "huge.css", std::string(kMaxSnippetBytes + 1, ' '));
  // 0xE9 opens a three-byte UTF-8 sequence that t cannot continue, so this is not valid UTF-8.
  write_file(snippets() / "latin1.css", "\xe9t\xe9");
  write_file(snippets() / "sub/inner.css", "x");
  // Links are skipped, also one to a snippet of the same folder.
  fs::create_symlink("b.css", snippets() / "link.css");

  auto s = load_state(assets());
  EXPECT_EQ(files(s), (std::vector<std::string>{"A.CSS", "b.css", "exact.css"}));
  EXPECT_EQ(s.snippets[0].css, "a{}");
  // Just the oversized and the undecodable file are explained; the folder, the link, the nested
  // file and the other extensions are skipped silently.
  ASSERT_EQ(s.errors.size(), 2u);
  EXPECT_EQ(s.errors[0], "huge.css：超过 1 MB，已跳过");
  EXPECT_EQ(s.errors[1].rfind("latin1.css：", 0), 0u);
}

TEST_F(SnippetsTest, ASnippetSwappedAfterItsSizeWasTakenIsNotReadPastTheLimit) {
  write_file(snippets() / "a.css", "a{}");
  auto inner = ledger_core::store::LocalStore::create(dir.path());
  ASSERT_TRUE(inner);
  // The scan first asks whether the name is a file, then takes the size and reads.
  auto swapping = std::make_shared<testing::SwappingStore>(*inner, ".ledger/snippets/a.css", 2);
  auto s = load_state(LedgerAssets(swapping));
  // One byte over the limit is enough to notice that a file is too big, so even with 256 MiB on
  // disk no read may bring back more.
  EXPECT_LE(swapping->largest_read(), kMaxSnippetBytes + 1);
  // The file may be listed or reported, but it must not vanish or count twice.
  EXPECT_EQ(s.snippets.size() + s.errors.size(), 1u);
}

TEST_F(SnippetsTest, ErrorsAreCutToTheFirstTwentyInNameOrder) {
  for (int i = 0; i < 25; ++i) {
    char name[32];
    // Zero padding makes name order equal number order, so of s00 to s24 the first twenty end at
    // s19.
    std::snprintf(name, sizeof name, "s%02d.css", i);
    write_file(snippets() / name, "\xff");
  }
  auto s = load_state(assets());
  ASSERT_EQ(s.errors.size(), 20u);
  EXPECT_EQ(s.errors.front().rfind("s00.css：", 0), 0u);
  EXPECT_EQ(s.errors.back().rfind("s19.css：", 0), 0u);
}

TEST_F(SnippetsTest, EnabledHoldsListedNamesOnceInOrder) {
  write_file(snippets() / "a.css", "");
  write_file(snippets() / "b.css", "");
  // In the first row the repeated b.css counts once, gone.css is dropped because it has no file,
  // and the order is that of the scan, not of the gate. A wrong type, a repeated enabled key or
  // broken JSON gives an empty list.
  const struct {
    std::string gate;
    std::vector<std::string> enabled;
  } cases[] = {
      {R"({"enabled":["b.css","a.css","b.css","gone.css"],"other":1})", {"a.css", "b.css"}},
      {R"({"enabled":"a.css"})", {}},
      {R"({"enabled":["a.css"],"enabled":["b.css"]})", {}},
      {"not json", {}},
      {"{}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gate);
    write_file(gate(), c.gate);
    EXPECT_EQ(load_state(assets()).enabled, c.enabled);
  }
}

TEST_F(SnippetsTest, SwitchingRewritesTheGateWithListedNamesOnly) {
  write_file(snippets() / "a.css", "");
  write_file(snippets() / "b.css", "");
  write_file(gate(), R"({"enabled":["gone.css","b.css"],"x":1})");
  auto on = snippet_set_enabled_impl(assets(), "a.css", true);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->enabled, (std::vector<std::string>{"a.css", "b.css"}));
  // The rewrite drops gone.css and the unknown key x, and the layout is fixed to two-space indents
  // and a final newline.
  EXPECT_EQ(read_file(gate()), "{\n  \"enabled\": [\n    \"a.css\",\n    \"b.css\"\n  ]\n}\n");

  ASSERT_TRUE(snippet_set_enabled_impl(assets(), "b.css", false));
  // Switching off what is off still rewrites the file with the current list.
  write_file(gate(), R"({"enabled":["a.css","gone.css"]})");
  auto again = snippet_set_enabled_impl(assets(), "b.css", false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->enabled, std::vector<std::string>{"a.css"});
  EXPECT_EQ(read_file(gate()), "{\n  \"enabled\": [\n    \"a.css\"\n  ]\n}\n");

  // Names match by exact case: a.css is there, A.css is not found.
  EXPECT_EQ(snippet_set_enabled_impl(assets(), "A.css", true).error(),
            ApiError::make("snippet_not_found", "片段不存在：A.css"));
}

TEST_F(SnippetsTest, AGateLinkedOutsideTheLedgerIsRefused) {
  TempDir outside;
  write_file(snippets() / "a.css", "");
  write_file(outside / "gate.json", "{}");
  fs::create_symlink(outside / "gate.json", gate());
  EXPECT_EQ(snippet_set_enabled_impl(assets(), "a.css", true).error(),
            ApiError::make("path_outside_ledger", "路径越界：snippets.json"));
  // The file outside must keep its bytes, so the refusal has to come before anything is written
  // through the link.
  EXPECT_EQ(read_file(outside / "gate.json"), "{}");
}

TEST_F(SnippetsTest, OpenFolderCreatesItAndHandsItToTheOpener) {
  testing::RecordingOpener opener;
  ASSERT_TRUE(snippets_open_folder_impl(assets(), opener));
  EXPECT_TRUE(fs::is_directory(snippets()));
  EXPECT_EQ(opener.folders, std::vector<fs::path>{snippets()});

  opener.failure = "no handler";
  EXPECT_EQ(snippets_open_folder_impl(assets(), opener).error(),
            ApiError::make("open_folder_failed", "无法打开片段文件夹：no handler"));

  // A plain file named .ledger keeps the folder from being created. The opener is still set to
  // fail, so the different code also shows that the folder step comes first.
  fs::remove_all(dir / ".ledger");
  write_file(dir / ".ledger", "a file in the way");
  EXPECT_EQ(snippets_open_folder_impl(assets(), opener).error().code, "snippets_unavailable");
}

}  // namespace
}  // namespace corvane_app_lib::snippets
