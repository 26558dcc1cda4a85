/*
 * Runs the code that sets up a new ledger folder against real temporary directories. The pattern
 * is to seed a folder, open a LocalStore on it, call init_ledger_store with a fixed day, then
 * compare the files on disk or the exact error message. The accepted and refused seeds together
 * draw the line between harmless leftovers, which setup works around or rewrites, and content that
 * makes it stop. The check for leftover temporary names is tested on plain strings at the end.
 */
#include "ledger_core/write/layout.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "../support/temp_dir.h"
#include "ledger_core/store/local_store.h"

namespace ledger_core::write {
namespace {

namespace fs = std::filesystem;
using ledger_core::testing::read_file;
using ledger_core::testing::TempDir;
using ledger_core::testing::write_file;

// Appears in the expected open lines as 2024-03-01. Seeded files use 2019 or 2020 dates, so a
// rewritten file can be told from a kept one.
const Date kDay{2024, 3, 1};

// Creating the store has to succeed even for a root that does not exist yet or is a regular file.
// Tests below pass both, and expect init_ledger_store to deal with them.
std::shared_ptr<store::LocalStore> open_store(const fs::path& root) {
  auto s = store::LocalStore::create(root);
  EXPECT_TRUE(s.has_value());
  return *s;
}

TEST(InitLedgerStore, EmptyFolderGetsTheFourFiles) {
  TempDir dir;
  auto result = init_ledger_store(*open_store(dir.path()), kDay);
  ASSERT_TRUE(result.has_value()) << result.error().message();

  const fs::path root = dir.path();
  // Vector equality makes the order part of the contract: account files first, then
  // transfers.bean, and main.bean last.
  EXPECT_EQ(result->changed, (std::vector<fs::path>{root / "accounts/opening-balances.bean",
                                                    root / "accounts/adjustments.bean",
                                                    root / "transfers.bean", root / "main.bean"}));
  EXPECT_TRUE(result->diagnostics.empty());
  EXPECT_TRUE(result->auto_padded.empty());
  EXPECT_FALSE(result->pad_removed);

  EXPECT_EQ(read_file(root / "main.bean"),
            "include \"accounts/*.bean\"\ninclude \"transfers.bean\"\n");
  // 26 bytes for the accounts line plus 25 for the transfers line, newlines included, so stray
  // bytes such as "\r" would show.
  EXPECT_EQ(read_file(root / "main.bean").size(), 51u);
  EXPECT_EQ(read_file(root / "transfers.bean"), "");
  EXPECT_EQ(read_file(root / "accounts/opening-balances.bean"),
            "2024-03-01 open Equity:Opening-Balances\n");
  EXPECT_EQ(read_file(root / "accounts/adjustments.bean"), "2024-03-01 open Equity:Adjustments\n");
  EXPECT_FALSE(fs::exists(root / ".ledger"));

  // A second run over the new ledger is refused before anything is looked at.
  auto again = init_ledger_store(*open_store(dir.path()), kDay);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "ledger already exists: " + (root / "main.bean").string());
}

TEST(InitLedgerStore, MissingFolderIsCreated) {
  TempDir dir;
  // Two missing levels, so the parent has to be created as well as the root.
  const fs::path root = dir.path() / "new" / "books";
  auto result = init_ledger_store(*open_store(root), kDay);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(fs::is_directory(root / "accounts"));
  EXPECT_TRUE(fs::is_regular_file(root / "main.bean"));
}

TEST(InitLedgerStore, ToleratedNamesAreAccepted) {
  TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / ".ledger" / "plugins");
  fs::create_directories(root / "accounts");
  for (const char* name : {".DS_Store", "Thumbs.db", "desktop.ini", ".main.bean.tmp-4242-0"}) {
    write_file(root / name, "x");
  }
  for (const char* name : {".DS_Store", "Thumbs.db", "desktop.ini", ".tmp-1-2"}) {
    write_file(root / "accounts" / name, "x");
  }
  // White space alone, with mixed line ends, still counts as blank and does not block setup.
  write_file(root / "transfers.bean", "  \n\n \r\n");

  auto result = init_ledger_store(*open_store(root), kDay);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(read_file(root / "transfers.bean"), "  \n\n \r\n");  // a blank file is kept as it is
  // Index 2 is the place of transfers.bean in the reported order. It is listed as changed although
  // its bytes were kept.
  EXPECT_EQ(result->changed[2], root / "transfers.bean");
}

TEST(InitLedgerStore, RefusesFoldersWithOtherContent) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    std::string expected;  // relative to the root; "" for the root itself
  } cases[] = {
      {"main.bean", [](const fs::path& r) { write_file(r / "main.bean", ""); }, "main.bean"},
      {"other file", [](const fs::path& r) { write_file(r / "notes.txt", "x"); }, ""},
      {"hidden folder", [](const fs::path& r) { fs::create_directories(r / ".git"); }, ""},
      {"name differs in case", [](const fs::path& r) { write_file(r / "thumbs.db", "x"); }, ""},
      {"accounts is a file", [](const fs::path& r) { write_file(r / "accounts", "x"); },
       "accounts"},
      {"other account file",
       [](const fs::path& r) {
         fs::create_directories(r / "accounts");
         // Even an empty file is refused here, because its name is not one that setup knows.
         write_file(r / "accounts/bank.bean", "");
       },
       "accounts"},
      {"transfers with a comment",
       [](const fs::path& r) { write_file(r / "transfers.bean", "; note\n"); }, "transfers.bean"},
      {"adjustments with metadata",
       [](const fs::path& r) {
         fs::create_directories(r / "accounts");
         // The open line alone would be accepted as a leftover. The indented metadata under it is
         // what causes the refusal.
         write_file(r / "accounts/adjustments.bean",
                    "2020-01-01 open Equity:Adjustments\n  note: \"x\"\n");
       },
       "accounts/adjustments.bean"},
      {"opening file opens another account",
       [](const fs::path& r) {
         fs::create_directories(r / "accounts");
         // A lone open line, but for the account that belongs in adjustments.bean.
         write_file(r / "accounts/opening-balances.bean", "2020-01-01 open Equity:Adjustments\n");
       },
       "accounts/opening-balances.bean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.prepare(dir.path());
    auto result = init_ledger_store(*open_store(dir.path()), kDay);
    ASSERT_FALSE(result.has_value());
    // Joining a path with "" would add a trailing separator and spoil the message comparison, so
    // the root is used directly.
    const fs::path named = c.expected.empty() ? dir.path() : dir.path() / c.expected;
    const std::string prefix =
        c.expected == "main.bean" ? "ledger already exists: " : "ledger directory is not empty: ";
    EXPECT_EQ(result.error().message(), prefix + named.string());
    // A refused run must not leave a main.bean behind. The case that seeds one itself is exempt.
    EXPECT_FALSE(fs::exists(dir.path() / "main.bean") && c.expected != "main.bean");
  }
}

TEST(InitLedgerStore, LeftoverSystemAccountFileIsRewrittenWithTheNewDay) {
  TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "accounts");
  // Slashes in the date, extra spaces, a currency, a comment and surrounding blank lines do not
  // stop this from being recognised as a lone open line. The rewrite keeps none of them.
  write_file(root / "accounts/adjustments.bean",
             "\n2019/5/5   open Equity:Adjustments CNY ; from an earlier try\r\n\n");
  auto result = init_ledger_store(*open_store(root), kDay);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(read_file(root / "accounts/adjustments.bean"), "2024-03-01 open Equity:Adjustments\n");
}

TEST(InitLedgerStore, RootThatIsAFileIsAnInvalidArgument) {
  TempDir dir;
  write_file(dir / "ledger.txt", "x");
  auto result = init_ledger_store(*open_store(dir / "ledger.txt"), kDay);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "invalid argument: 不是目录：" + (dir / "ledger.txt").string());
}

// A name needs both a leading dot and ".tmp-". One dot may serve for both, as in ".tmp-1-1", and
// nothing has to follow the dash.
TEST(IsTransientTemp, RecognisesLeftoverTemporaryNames) {
  struct {
    const char* name;
    bool expected;
  } cases[] = {{".main.bean.tmp-4242-0", true}, {".tmp-1-1", true}, {".x.tmp-", true},
               {"main.bean.tmp-1-0", false},    {".hidden", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_transient_temp(c.name), c.expected);
  }
}

}  // namespace
}  // namespace ledger_core::write
