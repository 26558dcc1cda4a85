/*
 * Tests the guard that keeps JournalFiles from writing over changes made by someone else. capture
 * records a fingerprint per file, write_text and edit_text compare it with the disk before they
 * write, and a write that succeeds records the new one. changed_since_capture answers the same
 * question for a list of loaded files, and also notices new names in their folders. The tests
 * therefore capture first, then change the disk behind the object's back and look at the error
 * kind and at the bytes left on disk.
 */
#include "ledger_core/write/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "../support/temp_dir.h"
#include "ledger_core/store/local_store.h"

namespace ledger_core::write {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::shared_ptr<store::Store> open_store(const fs::path& root) {
  auto s = store::LocalStore::create(root);
  EXPECT_TRUE(s.has_value());
  return *s;
}

// Moves a file's modification time without touching its bytes.
void touch_later(const fs::path& p) {
  // A rewrite just after the capture can get the same time where the clock of the file system is
  // coarse. Five seconds make sure that it differs.
  fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
}

class JournalFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path() / "accounts");
    write_file(dir / "main.bean", "include \"accounts/*.bean\"\n");
    write_file(dir / "accounts/bank.bean", "2024-01-01 open Assets:Bank\n");
    // Has to follow the writes above, or they would count as changes from outside.
    ASSERT_TRUE(files.capture({dir / "main.bean", dir / "accounts/bank.bean"}));
  }

  // Declared before files, which is built from its path; members are initialised in the order of
  // their declaration.
  TempDir dir;
  JournalFiles files{open_store(dir.path())};
};

// The part of the token before the colon is the size in bytes: 3 for "abc" and 0 for the empty
// file. An empty file is thus a valid state with a token, while a missing one is an error.
TEST(Fingerprint, TokenOfContent) {
  TempDir dir;
  write_file(dir / "abc", "abc");
  write_file(dir / "empty", "");
  auto s = open_store(dir.path());
  auto abc = Fingerprint::read(*s, "abc");
  auto empty = Fingerprint::read(*s, "empty");
  ASSERT_TRUE(abc && empty);
  EXPECT_EQ(abc->version_token(), "3:4aa3e4b34416e6c9");
  EXPECT_EQ(empty->version_token(), "0:bd60acb658c79e45");
  auto missing = Fingerprint::read(*s, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), EngineError::Kind::Io);
}

TEST_F(JournalFilesTest, SameBytesWithNewTimeCountAsOutsideChange) {
  const fs::path bank = dir / "accounts/bank.bean";
  ASSERT_TRUE(files.check_fingerprint(bank));
  EXPECT_EQ(files.changed_since_capture({dir / "main.bean", bank}), false);

  // The same bytes again, so only the modification time can give the change away. The guard would
  // sooner refuse a harmless rewrite than miss a real one.
  write_file(bank, "2024-01-01 open Assets:Bank\n");
  touch_later(bank);
  EXPECT_EQ(files.changed_since_capture({dir / "main.bean", bank}), true);
  auto w = files.write_text(bank, "mine\n");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "ledger changed externally: " + bank.string());
  EXPECT_EQ(read_file(bank), "2024-01-01 open Assets:Bank\n");
}

TEST_F(JournalFilesTest, WriteRecordsItsOwnFingerprint) {
  const fs::path bank = dir / "accounts/bank.bean";
  ASSERT_TRUE(files.write_text(bank, "one\n"));
  ASSERT_TRUE(files.write_text(bank, "two\n"));  // our own write is no outside change
  EXPECT_EQ(read_file(bank), "two\n");

  // A new file that nobody has: written and recorded. One that appeared outside: refused.
  const fs::path fresh = dir / "accounts/new.bean";
  ASSERT_TRUE(files.write_text(fresh, "x\n"));
  // The fingerprints are keyed by path_key and not by the path itself, so look-ups have to go
  // through it as well.
  EXPECT_TRUE(files.fingerprints().count(path_key(fresh)));
  // The file is on disk but has no recorded fingerprint, which is how a file made by someone else
  // shows.
  write_file(dir / "accounts/other.bean", "theirs\n");
  auto w = files.write_text(dir / "accounts/other.bean", "mine\n");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), EngineError::Kind::ChangedExternally);
  EXPECT_EQ(read_file(dir / "accounts/other.bean"), "theirs\n");
}

TEST_F(JournalFilesTest, WriteFailures) {
  const fs::path outside = dir.path().parent_path() / "elsewhere.bean";
  auto w = files.write_text(outside, "x\n");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "path outside ledger root: " + outside.string());
  // The refusal comes before anything is created on disk.
  EXPECT_FALSE(fs::exists(outside));

  const fs::path bank = dir / "accounts/bank.bean";
  ::chmod(bank.c_str(), 0444);
  // The mode changed but the bytes and the modification time did not, so this is reported as not
  // writable and not as an outside change. Replacing a file by renaming needs no write permission
  // on the old file, so its own mode has to count here.
  w = files.write_text(bank, "x\n");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "ledger not writable: " + bank.string());
  EXPECT_EQ(read_file(bank), "2024-01-01 open Assets:Bank\n");

  // A missing parent folder is refused by the atomic write as well.
  w = files.write_text(dir / "nowhere/a.bean", "x\n");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), EngineError::Kind::NotWritable);

  // So is a file system mounted read-only.
  EXPECT_EQ(write_error("/r/a.bean", IoError::from_errno(EROFS, "write")).message(),
            "ledger not writable: /r/a.bean");
  // Any other system failure is a read error of the path.
  EXPECT_EQ(write_error("/r/a.bean", IoError::other("disk full")).message(),
            "cannot read /r/a.bean: disk full");
}

TEST_F(JournalFilesTest, EditReadsOnceUnderTheGuard) {
  const fs::path bank = dir / "accounts/bank.bean";
  const auto append = [](std::string text) { return text + "more\n"; };
  ASSERT_TRUE(files.edit_text(bank, append));
  ASSERT_TRUE(files.edit_text(bank, append));  // its own write is no outside change
  EXPECT_EQ(read_file(bank), "2024-01-01 open Assets:Bank\nmore\nmore\n");

  // A file nobody has starts empty; one that appeared, vanished or changed outside is refused,
  // and the edit never sees it.
  ASSERT_TRUE(files.edit_text(dir / "accounts/new.bean", append));
  EXPECT_EQ(read_file(dir / "accounts/new.bean"), "more\n");
  bool called = false;
  // Hands the text back unchanged and notes that it ran. An edit must not be called with text the
  // caller has never loaded.
  const auto spy = [&](std::string text) {
    called = true;
    return text;
  };
  write_file(dir / "accounts/other.bean", "theirs\n");
  write_file(bank, "same size?\n");
  // The three kinds of outside change are now in place together: a file appeared, one changed and
  // one vanished.
  fs::remove(dir / "accounts/new.bean");
  for (const auto* name : {"accounts/other.bean", "accounts/bank.bean", "accounts/new.bean"}) {
    auto e = files.edit_text(dir / name, spy);
    ASSERT_FALSE(e) << name;
    EXPECT_EQ(e.error().kind(), EngineError::Kind::ChangedExternally) << name;
  }
  // Checked once after the loop, since the flag is never reset and so covers all three files.
  EXPECT_FALSE(called);
  EXPECT_EQ(read_file(dir / "accounts/other.bean"), "theirs\n");

  // The byte E9 announces a three-byte sequence in UTF-8, and a line end cannot continue it. The
  // file has no fingerprint either, yet the encoding is what gets reported.
  write_file(dir / "bad.bean", "caf\xE9\n");
  auto bad = files.edit_text(dir / "bad.bean", spy);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), EngineError::Kind::InvalidUtf8);
  EXPECT_FALSE(called);
}

// A missing file reads as empty text, so a caller can add to a file that does not exist yet.
// Fingerprint::read treats the same case as an error.
TEST_F(JournalFilesTest, ReadText) {
  auto missing = files.read_text(dir / "accounts/none.bean");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "");
  write_file(dir / "bad.bean", "caf\xE9\n");
  auto bad = files.read_text(dir / "bad.bean");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid UTF-8 in " + (dir / "bad.bean").string());
  auto folder = files.read_text(dir / "accounts");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), EngineError::Kind::Io);
}

// Absolute and relative paths both resolve against the root, and "." parts drop out. The root
// itself is inside and gives an empty path.
TEST_F(JournalFilesTest, Relative) {
  struct {
    fs::path in;
    std::optional<fs::path> out;
  } cases[] = {
      {dir / "accounts/bank.bean", fs::path("accounts/bank.bean")},
      {"accounts/./bank.bean", fs::path("accounts/bank.bean")},
      {dir.path(), fs::path("")},
      {"../x", std::nullopt},
      {"/etc/passwd", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = files.relative(c.in);
    if (c.out) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.out);
    } else {
      ASSERT_FALSE(r);
      // The message repeats the path as it was passed in, not a resolved form.
      EXPECT_EQ(r.error().message(), "path outside ledger root: " + c.in.string());
    }
  }
}

TEST_F(JournalFilesTest, FolderAndTransfersChanges) {
  // Neither cash.bean nor transfers.bean is in this list, so the changes below are found without
  // the caller naming them.
  const std::vector<fs::path> loaded{dir / "main.bean", dir / "accounts/bank.bean"};
  write_file(dir / "accounts/.bank.bean.tmp-1-0", "");
  EXPECT_EQ(files.changed_since_capture(loaded), false);  // hidden names are ignored
  // A wildcard include may match a new file, so a new name in the folder of a loaded file counts
  // as a change.
  write_file(dir / "accounts/cash.bean", "");
  EXPECT_EQ(files.changed_since_capture(loaded), true);
  ASSERT_TRUE(files.capture(loaded));
  EXPECT_EQ(files.changed_since_capture(loaded), false);

  // "transfers.bean" at the root is fingerprinted even when no include names it.
  write_file(dir / "transfers.bean", "");
  EXPECT_EQ(files.changed_since_capture(loaded), true);
  ASSERT_TRUE(files.capture(loaded));
  EXPECT_TRUE(files.fingerprints().count(path_key(dir / "transfers.bean")));
  // Now the file is known from the capture, and it is its content that differs.
  write_file(dir / "transfers.bean", "x\n");
  EXPECT_EQ(files.changed_since_capture(loaded), true);
}

TEST(PathHelpers, KeysAndOrder) {
  // Backslashes become slashes, and doubled or trailing ones go, so different spellings of a path
  // share one key. A relative path stays relative.
  EXPECT_EQ(path_key("/r/a//b\\c/"), "/r/a/b/c");
  EXPECT_EQ(path_key("a/b"), "a/b");
  std::vector<fs::path> paths{"/r/transfers.bean", "/r/accounts/b.bean", "/r/accounts/a.bean",
                              "/r/accounts/a.bean", "/r/a-b.bean"};
  sort_unique_paths(paths);
  // Component-wise: "a-b.bean" < "accounts" < "transfers.bean" at the second component.
  EXPECT_EQ(paths, (std::vector<fs::path>{"/r/a-b.bean", "/r/accounts/a.bean", "/r/accounts/b.bean",
                                          "/r/transfers.bean"}));
  // Names with a leading dot are dropped, and the rest is sorted by character code, which puts "A"
  // before "accounts".
  EXPECT_EQ(visible_names({"b", ".hidden", "A", "accounts"}),
            (std::vector<std::string>{"A", "accounts", "b"}));
}

}  // namespace
}  // namespace ledger_core::write
