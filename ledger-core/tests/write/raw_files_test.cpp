/*
 * Tests the Writer commands that act on whole files by relative path: read, write, delete and
 * rename. The fixture tests open a Writer on a temporary ledger, then compare the error text or
 * result with the bytes on disk. A read hands out a token that names its text, and a later write
 * gives the token back so that an edit made in between is noticed. A change also reloads the
 * ledger, so its result can carry pads and diagnostics. put() before open() is setup; after open()
 * it plays an outside edit. The last test builds a new ledger without the fixture.
 */
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "ledger_core/write/layout.h"
#include "ops_fixture.h"

namespace ledger_core::write::testing {
namespace {

using engine::model::ErrorCode;

class RawFiles : public LedgerFixture {};

TEST_F(RawFiles, ReadGivesTextAndVersionToken) {
  put("notes.txt", "abc");
  put("empty.txt", "");
  Writer& w = open();
  auto abc = w.read_file("notes.txt");
  ASSERT_TRUE(abc.has_value()) << error_of(abc);
  EXPECT_EQ(abc->text, "abc");
  // The token starts with the text's length in bytes, 3 here and 0 for the empty file, followed by
  // a colon and 16 hex digits. The literal pins the format: a change to how tokens are computed
  // shows up here first.
  EXPECT_EQ(abc->fingerprint, "3:4aa3e4b34416e6c9");
  // A leading "./" is dropped, so this names the same file as "empty.txt".
  auto empty = w.read_file("./empty.txt");
  ASSERT_TRUE(empty.has_value()) << error_of(empty);
  EXPECT_EQ(empty->fingerprint, "0:bd60acb658c79e45");
}

TEST_F(RawFiles, PathChecks) {
  fs::create_directories(dir / "docs");
  Writer& w = open();
  // Refusals for leaving the root echo the path just as the caller typed it, backslashes included.
  // Errors found later, while looking the file up, print the normalised path, which is why
  // "accounts\missing.bean" is reported with a forward slash below.
  const std::string outside = "invalid argument: 文件路径必须是账本根目录内的相对路径：";
  struct Case {
    std::string path;
    std::string expected;
  } cases[] = {
      {"", outside},
      {".", outside + "."},
      {"../x.bean", outside + "../x.bean"},
      {"/etc/passwd", outside + "/etc/passwd"},
      {"accounts", "invalid argument: 目标不是文件：accounts"},
      {"accounts/missing.bean", "cannot read accounts/missing.bean: 文件不存在"},
      // A backslash separates folders as "/" does.
      {"a\\..\\..\\x", outside + "a\\..\\..\\x"},
      {"\\etc\\passwd", outside + "\\etc\\passwd"},
      {"accounts\\missing.bean", "cannot read accounts/missing.bean: 文件不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(error_of(w.read_file(c.path)), c.expected);
  }
  // A write creates a missing file but not a missing folder: the parent has to exist first.
  EXPECT_EQ(error_of(w.write_file("nowhere/x.bean", "", std::nullopt)),
            "cannot read nowhere/x.bean: 父目录不存在");
  EXPECT_EQ(error_of(w.delete_file("docs")), "invalid argument: 目标不是文件：docs");
  EXPECT_EQ(error_of(w.delete_file("")), outside);

  // The other rows show how backslashes are refused; this one shows that a valid path spelled with
  // them reaches the real file.
  auto backslashed = w.read_file("accounts\\adjustments.bean");
  ASSERT_TRUE(backslashed.has_value()) << error_of(backslashed);
  EXPECT_EQ(backslashed->text, get("accounts/adjustments.bean"));
}

TEST_F(RawFiles, LinkLeavingTheRootIsRefused) {
  ledger_core::testing::TempDir other;
  ledger_core::testing::write_file(other / "secret.txt", "s");
  // The link's own name is a plain relative path inside the root, so a check of the spelling alone
  // would let it pass. The refusal depends on where the link leads.
  fs::create_symlink(other / "secret.txt", dir / "link.txt");
  Writer& w = open();
  EXPECT_EQ(error_of(w.read_file("link.txt")), "path outside ledger root: link.txt");
  EXPECT_EQ(error_of(w.write_file("link.txt", "x", std::nullopt)),
            "path outside ledger root: link.txt");
  // An error alone would not prove much: a write could follow the link first and complain
  // afterwards.
  EXPECT_EQ(ledger_core::testing::read_file(other / "secret.txt"), "s");
}

TEST_F(RawFiles, WriteChecksTheExpectedToken) {
  put("accounts/cash.bean", "2020-01-01 open Assets:Cash\n");
  Writer& w = open();
  auto read = w.read_file("accounts/cash.bean");
  ASSERT_TRUE(read.has_value());
  const std::string stale = "ledger changed externally: " + full("accounts/cash.bean").string();

  // A token that is present gets compared whatever it holds, even an empty one. Passing
  // std::nullopt is what leaves the comparison out.
  EXPECT_EQ(error_of(w.write_file("accounts/cash.bean", "x", std::string())), stale);
  EXPECT_EQ(error_of(w.write_file("accounts/cash.bean", "x", std::string("0:0000000000000000"))),
            stale);

  // Someone changes one byte after the read: the token no longer matches, nothing is written.
  put("accounts/cash.bean", "2020-01-02 open Assets:Cash\n");
  // Both versions are 28 bytes long, so the length part of the token is the same and the digits
  // after the colon have to tell them apart.
  EXPECT_EQ(error_of(w.write_file("accounts/cash.bean", "x", read->fingerprint)), stale);
  EXPECT_EQ(get("accounts/cash.bean"), "2020-01-02 open Assets:Cash\n");

  // After a refusal the way forward is to read again: the new token names the text now on disk,
  // and the write built on it goes through.
  auto fresh = w.read_file("accounts/cash.bean");
  ASSERT_TRUE(fresh.has_value());
  const std::string text = "2020-01-01 open Assets:Cash\n2020-01-01 open Assets:Wallet\n";
  auto written = w.write_file("accounts/cash.bean", text, fresh->fingerprint);
  ASSERT_TRUE(written.has_value()) << error_of(written);
  EXPECT_EQ(get("accounts/cash.bean"), text);
  EXPECT_EQ(written->changed, std::vector<fs::path>{full("accounts/cash.bean")});
  EXPECT_TRUE(w.engine().account_exists("Assets:Wallet"));  // reloaded

  // A new file: fine without a token, refused with any token.
  EXPECT_EQ(error_of(w.write_file("accounts/new.bean", "", std::string("0:bd60acb658c79e45"))),
            "ledger changed externally: " + full("accounts/new.bean").string());
  // The token refused just above is the one the first test pins for an empty file, so a missing
  // file is not treated as an empty one.
  EXPECT_TRUE(w.write_file("accounts/new.bean", "", std::nullopt).has_value());
  EXPECT_TRUE(fs::exists(dir / "accounts/new.bean"));
}

// Another writer replaces the file between the read of its text and anything after it: the token
// handed out still names the text handed out, so a write built on that text is refused.
TEST_F(RawFiles, TokenNamesTheTextReadEvenWhenTheFileChangesRightAfter) {
  put("notes.txt", "a\n");
  std::shared_ptr<LimitedStore> limited;
  Writer& w = open_limited(limited);
  // The hook runs after the store has read "notes.txt" and before the caller gets the result,
  // which places the outside edit at the worst moment without threads or sleeps.
  limited->after_read_of["notes.txt"] = [this] { put("notes.txt", "a\nother\n"); };
  auto read = w.read_file("notes.txt");
  ASSERT_TRUE(read.has_value()) << error_of(read);
  EXPECT_EQ(read->text, "a\n");
  // If the token came from a second look at the file, it would name "a\nother\n", match the disk
  // and let this write erase the line "other".
  EXPECT_EQ(error_of(w.write_file("notes.txt", read->text + "mine\n", read->fingerprint)),
            "ledger changed externally: " + full("notes.txt").string());
  EXPECT_EQ(get("notes.txt"), "a\nother\n");
}

// The same for a load: a file changed right after the loader read it is a change the writer has
// not seen yet, so the next check reloads it.
TEST_F(RawFiles, AFileChangedRightAfterALoadReadItIsReloaded) {
  std::shared_ptr<LimitedStore> limited;
  Writer& w = open_limited(limited);
  limited->after_read_of["accounts/adjustments.bean"] = [this] {
    put("accounts/adjustments.bean",
        "2020-01-01 open Equity:Adjustments\n2020-01-01 open Assets:Late\n");
  };
  ASSERT_TRUE(w.reload().has_value());
  // The load got the text from before the hook ran, so the account added by the hook is not known
  // yet. If the writer noted the file's state after the read, it would record the new file as
  // already seen and the check below would return false.
  EXPECT_FALSE(w.engine().account_exists("Assets:Late"));
  EXPECT_EQ(w.reload_if_changed(), true);
  EXPECT_TRUE(w.engine().account_exists("Assets:Late"));
}

TEST_F(RawFiles, UnloadableLedgerGivesReadUnavailable) {
  Writer& w = open();
  // Deleting the main file is allowed. The command succeeds because the file is really gone; the
  // reload that fails afterwards comes back as a single diagnostic instead of an error, and
  // loaded() turns false.
  auto deleted = w.delete_file("main.bean");
  ASSERT_TRUE(deleted.has_value()) << error_of(deleted);
  ASSERT_EQ(deleted->diagnostics.size(), 1u);
  EXPECT_EQ(deleted->diagnostics[0].code, ErrorCode::ReadUnavailable);
  EXPECT_TRUE(deleted->diagnostics[0].message.view().starts_with("读取不可用："));
  EXPECT_EQ(deleted->changed, std::vector<fs::path>{full("main.bean")});
  EXPECT_FALSE(w.loaded());
}

TEST_F(RawFiles, RenameRefusesExistingTargets) {
  put("a.txt", "a");
  put("b.txt", "b");
  fs::create_directories(dir / "docs");
  Writer& w = open();
  // The targets are another file, a folder, the source itself and the source in another spelling.
  // Renaming a file to itself is refused as well, and the message quotes the target as typed.
  for (const char* target : {"b.txt", "docs", "a.txt", "./a.txt"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(error_of(w.rename_file("a.txt", target)),
              std::string("invalid argument: 重命名目标已存在：") + target);
  }
  EXPECT_EQ(get("a.txt"), "a");
  EXPECT_EQ(get("b.txt"), "b");

  auto moved = w.rename_file("a.txt", "docs/c.txt");
  ASSERT_TRUE(moved.has_value()) << error_of(moved);
  // A rename touches two paths, so both the old and the new one are listed.
  EXPECT_EQ(moved->changed, (std::vector<fs::path>{full("a.txt"), full("docs/c.txt")}));
  EXPECT_FALSE(fs::exists(dir / "a.txt"));
  EXPECT_EQ(get("docs/c.txt"), "a");
}

// Deleting or renaming a link inside the root changes the link, never the file it points to.
TEST_F(RawFiles, DeleteAndRenameActOnALink) {
  put("notes.txt", "notes");
  fs::create_symlink("main.bean", dir / "alias.bean");
  // The link's target is relative. Once the link moves into "accounts" it points to
  // "accounts/notes.txt", which does not exist. The check below therefore uses symlink_status,
  // which looks at the link itself; fs::exists would follow it and return false.
  fs::create_symlink("notes.txt", dir / "notes-link.txt");
  const std::string main_text = get("main.bean");
  Writer& w = open();

  ASSERT_TRUE(w.delete_file("alias.bean").has_value());
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir / "alias.bean")));
  EXPECT_EQ(get("main.bean"), main_text);

  auto moved = w.rename_file("notes-link.txt", "accounts/notes-link.txt");
  ASSERT_TRUE(moved.has_value()) << error_of(moved);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "accounts/notes-link.txt")));
  EXPECT_EQ(get("notes.txt"), "notes");
  EXPECT_TRUE(w.loaded());
}

// The audit log, the plugin switches, the record of installed plugins and the plugins themselves
// change only through their own commands: by any path or link, the raw commands read them but
// neither write, delete nor rename them.
TEST_F(RawFiles, FilesWithCommandsOfTheirOwnAreOnlyRead) {
  const std::vector<std::string> owned = {".ledger/audit.log", ".ledger/plugins.json",
                                          ".ledger/plugins.lock.json",
                                          ".ledger/plugins/demo/main.js"};
  for (const std::string& rel : owned) {
    fs::create_directories(full(rel).parent_path());
    put(rel, "kept " + rel);
  }
  put("notes.txt", "notes");
  // These three links give other routes to the owned files: through a linked parent folder,
  // through a linked plugin folder, and through a link to the log itself.
  fs::create_directory_symlink(".ledger", dir / "meta");
  fs::create_directory_symlink(".ledger/plugins/demo", dir / "demo");
  fs::create_symlink(".ledger/audit.log", dir / "audit-link.log");
  Writer& w = open();
  // The message holds the path after its spelling is normalised but before links are followed:
  // "./.ledger\audit.log" is reported as ".ledger/audit.log", while "meta/audit.log" keeps its
  // name.
  const auto refused = [&](const std::string& rel) {
    return "ledger not writable: " + full(rel).string();
  };
  struct Case {
    std::string label;
    // Kept as a callable so that the command runs inside the loop, under the trace that names its
    // row, and not while the table is being built.
    std::function<std::string()> run;
    std::string expected;
  } cases[] = {
      {"write the audit log",
       [&] { return error_of(w.write_file(".ledger/audit.log", "x", std::nullopt)); },
       refused(".ledger/audit.log")},
      {"write it by another spelling",
       [&] { return error_of(w.write_file("./.ledger\\audit.log", "x", std::nullopt)); },
       refused(".ledger/audit.log")},
      {"write it through a linked folder",
       [&] { return error_of(w.write_file("meta/audit.log", "x", std::nullopt)); },
       refused("meta/audit.log")},
      {"write it through a link to it",
       [&] { return error_of(w.write_file("audit-link.log", "x", std::nullopt)); },
       refused("audit-link.log")},
      {"delete the audit log", [&] { return error_of(w.delete_file(".ledger/audit.log")); },
       refused(".ledger/audit.log")},
      {"rename the audit log",
       [&] { return error_of(w.rename_file("meta/audit.log", "old-audit.log")); },
       refused("meta/audit.log")},
      {"write the gate",
       [&] { return error_of(w.write_file(".ledger/plugins.json", "{}", std::nullopt)); },
       refused(".ledger/plugins.json")},
      {"delete the lock file", [&] { return error_of(w.delete_file(".ledger/plugins.lock.json")); },
       refused(".ledger/plugins.lock.json")},
      {"rewrite a plugin's code",
       [&] { return error_of(w.write_file("demo/main.js", "evil()", std::nullopt)); },
       refused("demo/main.js")},
      {"add a file to a plugin",
       [&] { return error_of(w.write_file(".ledger/plugins/demo/extra.js", "", std::nullopt)); },
       refused(".ledger/plugins/demo/extra.js")},
      {"move a file into a plugin",
       [&] { return error_of(w.rename_file("notes.txt", ".ledger/plugins/demo/notes.txt")); },
       refused(".ledger/plugins/demo/notes.txt")},
      {"move the lock file away",
       [&] { return error_of(w.rename_file(".ledger/plugins.lock.json", "lock.json")); },
       refused(".ledger/plugins.lock.json")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.run(), c.expected);
  }
  // Checked after all refused commands have run against the same writer, so a refusal that still
  // changed something would be caught here.
  for (const std::string& rel : owned) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(get(rel), "kept " + rel);
    auto read = w.read_file(rel);
    ASSERT_TRUE(read.has_value()) << error_of(read);
    EXPECT_EQ(read->text, "kept " + rel);
  }
  EXPECT_EQ(get("notes.txt"), "notes");
  // The rest of ".ledger" stays reachable, and a link to an owned file is removed as a link.
  EXPECT_TRUE(w.write_file(".ledger/notes.txt", "mine", std::nullopt).has_value());
  // Writing through this link was refused above because a write lands in the log. Deleting removes
  // just the link, so it is allowed and the log keeps its text.
  EXPECT_TRUE(w.delete_file("audit-link.log").has_value());
  EXPECT_EQ(get(".ledger/audit.log"), "kept .ledger/audit.log");
}

// A linked plugins folder is no plugins folder: what it leads to is the user's own.
TEST_F(RawFiles, ALinkedPluginsFolderLeadsToOrdinaryFiles) {
  fs::create_directories(dir / "stuff");
  fs::create_directories(dir / ".ledger");
  // The target is resolved from the folder that holds the link, so "../stuff" seen from ".ledger"
  // is "stuff" in the root.
  fs::create_directory_symlink("../stuff", dir / ".ledger" / "plugins");
  Writer& w = open();
  EXPECT_TRUE(w.write_file("stuff/notes.txt", "mine", std::nullopt).has_value());
  EXPECT_EQ(get("stuff/notes.txt"), "mine");
  // The same folder is writable as "stuff" but not by a path under ".ledger/plugins": the name is
  // refused even when the folder behind it is ordinary.
  EXPECT_EQ(error_of(w.write_file(".ledger/plugins/notes.txt", "x", std::nullopt)),
            "ledger not writable: " + full(".ledger/plugins/notes.txt").string());
  EXPECT_EQ(get("stuff/notes.txt"), "mine");
}

TEST_F(RawFiles, FinishPadsFailingAssertionsOfAnyAccount) {
  put("accounts/cash.bean", "2020-01-01 open Assets:Cash\n");
  Writer& w = open();
  // The account holds 0 CNY and the new text asserts 10, so the assertion fails after the write.
  // The finishing pass answers with a pad dated one day before it, 2024-03-01.
  auto written = w.write_file(
      "accounts/cash.bean", "2020-01-01 open Assets:Cash\n2024-03-02 balance Assets:Cash 10 CNY\n",
      std::nullopt);
  ASSERT_TRUE(written.has_value()) << error_of(written);
  ASSERT_EQ(written->auto_padded.size(), 1u);
  EXPECT_EQ(get("accounts/cash.bean"),
            "2020-01-01 open Assets:Cash\n2024-03-01 pad Assets:Cash Equity:Adjustments\n"
            "2024-03-02 balance Assets:Cash 10 CNY\n");
}

TEST_F(RawFiles, ReadOnlyFileIsNotWritable) {
  put("ro.txt", "r");
  ::chmod((dir / "ro.txt").c_str(), 0444);
  Writer& w = open();
  // The delete is refused too. On POSIX, removing a file depends on the permissions of its folder
  // and not on its own, so the refusal must come from a check of the file's mode or access.
  const std::string expected = "ledger not writable: " + full("ro.txt").string();
  EXPECT_EQ(error_of(w.write_file("ro.txt", "x", std::nullopt)), expected);
  EXPECT_EQ(error_of(w.delete_file("ro.txt")), expected);
  EXPECT_EQ(get("ro.txt"), "r");
}

TEST(NewLedger, LoadsAndGivesTheMainFileToken) {
  ledger_core::testing::TempDir dir;
  auto store = store::LocalStore::create(dir / "books");
  ASSERT_TRUE(store.has_value());
  // The date given here becomes the open date of both equity accounts checked below.
  ASSERT_TRUE(init_ledger_store(**store, Date{2024, 3, 1}).has_value());
  auto w = Writer::load_store(*store);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_TRUE(w->engine().diagnostics().empty());
  EXPECT_EQ(w->engine().open_date("Equity:Adjustments"), (Date{2024, 3, 1}));
  EXPECT_EQ(w->engine().open_date("Equity:Opening-Balances"), (Date{2024, 3, 1}));
  auto main = w->read_file("main.bean");
  ASSERT_TRUE(main.has_value()) << error_of(main);
  // The 51 before the colon is the length of the new main file in bytes, so any change to the text
  // that a new ledger starts with changes this token.
  EXPECT_EQ(main->fingerprint, "51:76a5c7c6837506fa");
}

}  // namespace
}  // namespace ledger_core::write::testing
