/*
 * Tests renaming an account across a whole ledger: the references in the journal files are
 * rewritten and the account's own file is renamed to fit the new name. The fixture spreads the old
 * name over directives, postings, comments and strings, so the expected texts show which places
 * count as references. Most tests compare snapshots of the ledger, either to show that a refused
 * or failed rename changed nothing or that a repeated one reaches the same end state. Interrupted
 * renames are rebuilt by hand on disk, while refused moves come from a store with a limited number
 * of renames.
 */
#include <sys/stat.h>

#include "ops_fixture.h"

namespace ledger_core::write::testing {
namespace {

class RenameAccount : public LedgerFixture {
 protected:
  // The base fixture has to run first: it lays down the ledger that these files are added to, and
  // its "transfers.bean" is replaced here.
  void SetUp() override {
    LedgerFixture::SetUp();
    // The old name stands in four directives, in a comment and in a metadata string. Only the
    // directives are expected to change.
    put("accounts/bank.bean",
        "2020-01-01 open Assets:Bank CNY ; Assets:Bank is the main account\n"
        "  note: \"Assets:Bank\"\n"
        "2024-01-01 pad Assets:Bank Equity:Adjustments\n"
        "2024-01-02 balance Assets:Bank 100 CNY\n"
        "2024-12-31 close Assets:Bank\n");
    put("accounts/sub.bean", "2020-01-01 open Assets:Bank:Sub\n");
    put("accounts/cash.bean", "2020-01-01 open Assets:Cash\n");
    // Places that look like the account but must survive a rename are mixed in here: the quoted
    // text, the comments, and the longer account Assets:Bank:Sub, which a plain text replacement
    // would damage.
    put("transfers.bean",
        "2024-02-01 * \"Assets:Bank to cash\" ; Assets:Bank\n"
        "  Assets:Bank  -10 CNY ; from Assets:Bank\n"
        "  Assets:Cash  10 CNY\n"
        "\n"
        "2024-02-02 * \"flagged\"\n"
        "  ! Assets:Bank -1 CNY\n"
        "  Assets:Bank:Sub 1 CNY\n");
  }
};

TEST_F(RenameAccount, RewritesEveryReferenceAndRenamesTheFile) {
  Writer& w = open();
  auto result = w.rename_account("Assets:Bank", "Assets:Checking");
  ASSERT_TRUE(result.has_value()) << error_of(result);

  EXPECT_FALSE(fs::exists(dir / "accounts/bank.bean"));
  EXPECT_EQ(get("accounts/checking.bean"),
            "2020-01-01 open Assets:Checking CNY ; Assets:Bank is the main account\n"
            "  note: \"Assets:Bank\"\n"
            "2024-01-01 pad Assets:Checking Equity:Adjustments\n"
            "2024-01-02 balance Assets:Checking 100 CNY\n"
            "2024-12-31 close Assets:Checking\n");
  // In this file just the unflagged posting changes. The quoted text, the comments, the posting
  // with a "!" flag and the sub-account keep the old name.
  EXPECT_EQ(get("transfers.bean"),
            "2024-02-01 * \"Assets:Bank to cash\" ; Assets:Bank\n"
            "  Assets:Checking  -10 CNY ; from Assets:Bank\n"
            "  Assets:Cash  10 CNY\n"
            "\n"
            "2024-02-02 * \"flagged\"\n"
            "  ! Assets:Bank -1 CNY\n"
            "  Assets:Bank:Sub 1 CNY\n");
  EXPECT_EQ(get("accounts/sub.bean"), "2020-01-01 open Assets:Bank:Sub\n");
  // The moved file is listed under its new name alone, and files without a rewritten reference,
  // such as "accounts/sub.bean", are absent.
  EXPECT_EQ(result->changed,
            (std::vector<fs::path>{full("accounts/checking.bean"), full("transfers.bean")}));

  // Read after the rename, the engine shows the reloaded ledger: the account is found under its
  // new name, in its new file, with its close date kept.
  const engine::Engine& e = w.engine();
  EXPECT_FALSE(e.account_exists("Assets:Bank"));
  ASSERT_TRUE(e.account_file("Assets:Checking"));
  EXPECT_EQ(*e.account_file("Assets:Checking"), full("accounts/checking.bean"));
  EXPECT_TRUE(e.close_date("Assets:Checking"));
}

TEST_F(RenameAccount, Refusals) {
  put("accounts/other.bean", "2020-01-01 open Assets:Other\n");
  Writer& w = open();
  const auto before = snapshot();
  // The rows also fix the order of the checks. Equity:Adjustments to Assets:Adjustments breaks two
  // rules and reports the root type, so that check comes before the one for system accounts.
  // Equity:Other is not open in this ledger, yet the reserved target is reported first. The name
  // with a line break would otherwise split a directive in two.
  struct Case {
    const char* from;
    const char* to;
    std::string expected;
  } cases[] = {
      {"Assets:Bank", "Liabilities:Bank", "invalid argument: 重命名不能改变账户根类型"},
      {"Equity:Adjustments", "Equity:Other", "invalid argument: 系统账户不允许重命名"},
      {"Equity:Other", "Equity:Opening-Balances", "invalid argument: 系统账户不允许重命名"},
      {"Equity:Adjustments", "Assets:Adjustments", "invalid argument: 重命名不能改变账户根类型"},
      {"Assets:Bank", "Assets:bank", "invalid argument: 非法账户名：Assets:bank"},
      {"Assets:Bank", "Assets:Bank\nX", "invalid argument: 非法账户名：Assets:Bank\nX"},
      {"Assets:Nope", "Assets:Nothing", "account not found: Assets:Nope"},
      {"Assets:Bank", "Assets:Other", "account already exists: Assets:Other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    EXPECT_EQ(error_of(w.rename_account(c.from, c.to)), c.expected);
  }
  // One comparison after the loop covers all the rows, since none of them may write.
  EXPECT_EQ(snapshot(), before);
}

TEST_F(RenameAccount, ParseErrorAnywhereRefusesTheRename) {
  put("accounts/broken.bean", "2020-01-01 open Assets:Broken\n2020-13-45 nonsense here\n");
  // The ledger still opens with the broken file in place; the refusal comes from the rename,
  // although neither account appears in that file.
  Writer& w = open();
  const auto before = snapshot();
  auto result = w.rename_account("Assets:Bank", "Assets:Checking");
  ASSERT_FALSE(result.has_value());
  // rfind with position 0 tests for a prefix, which leaves the line number and the parser's
  // wording open.
  EXPECT_EQ(result.error().message().rfind(
                "parse error at " + full("accounts/broken.bean").string() + ":", 0),
            0u)
      << result.error().message();
  EXPECT_EQ(snapshot(), before);
}

TEST_F(RenameAccount, FileNamesFollowTheNewLeaf) {
  put("accounts/checking.bean", "2020-01-01 open Assets:Bank:Checking\n");
  put("accounts/bank2.bean", "2020-01-01 open Assets:Savings\n2020-01-01 open Assets:Spare\n");
  Writer& w = open();

  // The current file already fits the new leaf.
  ASSERT_TRUE(w.rename_account("Assets:Bank:Checking", "Assets:Other:Checking").has_value());
  EXPECT_EQ(get("accounts/checking.bean"), "2020-01-01 open Assets:Other:Checking\n");

  // The fitting name is taken: the next free number.
  auto r = w.rename_account("Assets:Bank", "Assets:Checking");
  ASSERT_TRUE(r.has_value()) << error_of(r);
  EXPECT_TRUE(fs::exists(dir / "accounts/checking-2.bean"));
  EXPECT_FALSE(fs::exists(dir / "accounts/bank.bean"));

  // A file that opens two accounts keeps its name.
  ASSERT_TRUE(w.rename_account("Assets:Savings", "Assets:Reserve").has_value());
  EXPECT_EQ(get("accounts/bank2.bean"),
            "2020-01-01 open Assets:Reserve\n2020-01-01 open Assets:Spare\n");
  EXPECT_FALSE(fs::exists(dir / "accounts/reserve.bean"));
}

TEST_F(RenameAccount, AccountsInMainKeepTheFile) {
  put("main.bean",
      "include \"accounts/*.bean\"\ninclude \"transfers.bean\"\n2020-01-01 open Assets:Wallet\r\n");
  put("accounts/untouched.bean", "2020-01-01 open Assets:Untouched\r\n; Assets:Wallet\r\n");
  Writer& w = open();
  ASSERT_TRUE(w.rename_account("Assets:Wallet", "Assets:Purse").has_value());
  // The account is opened in the main file, which keeps its name because the ledger is loaded from
  // it. Rewriting one line turns the file's "\r\n" into "\n".
  EXPECT_EQ(
      get("main.bean"),
      "include \"accounts/*.bean\"\ninclude \"transfers.bean\"\n2020-01-01 open Assets:Purse\n");
  EXPECT_FALSE(fs::exists(dir / "accounts/purse.bean"));
  // No reference inside: the file is not rewritten, whatever its line ends.
  EXPECT_EQ(get("accounts/untouched.bean"),
            "2020-01-01 open Assets:Untouched\r\n; Assets:Wallet\r\n");
}

TEST_F(RenameAccount, ContinuesAPartlyDoneRename) {
  // The open line already carries the new name; the file and a posting do not.
  put("accounts/bank.bean", "2020-01-01 open Assets:Checking CNY\n");
  put("transfers.bean", "2024-02-01 * \"x\"\n  Assets:Bank  -10 CNY\n  Assets:Cash  10 CNY\n");
  Writer& w = open();
  // In a settled ledger this call would be refused, since the old account is not open and the new
  // one already is. Here a posting still uses the old name and the file is still called
  // "bank.bean", so the rename carries on and finishes both.
  auto r = w.rename_account("Assets:Bank", "Assets:Checking");
  ASSERT_TRUE(r.has_value()) << error_of(r);
  EXPECT_EQ(get("accounts/checking.bean"), "2020-01-01 open Assets:Checking CNY\n");
  EXPECT_EQ(get("transfers.bean"),
            "2024-02-01 * \"x\"\n  Assets:Checking  -10 CNY\n  Assets:Cash  10 CNY\n");
}

// A rename stopped after any of its files (the account file moved, then each file rewritten in
// turn) is completed by running the same rename again.
TEST_F(RenameAccount, RunningItAgainCompletesARenameCutAfterAnyFile) {
  // Both end points are taken from real runs: the ledger before the rename and the one that an
  // uninterrupted rename leaves. The states in between are mixed from these two.
  const auto original = snapshot();
  {
    Writer& w = open();
    ASSERT_TRUE(w.rename_account("Assets:Bank", "Assets:Checking").has_value());
  }
  const auto done = snapshot();
  const std::string moved_from = "accounts/bank.bean";
  const std::string moved_to = "accounts/checking.bean";

  // A rewritten account file counts only if the file has moved, since the setup below puts that
  // text at the new path. The first row is a rename that never started and the last one is already
  // complete; both must end in the same state as the others.
  struct Cut {
    bool file_moved;
    bool account_file_rewritten;
    bool transfers_rewritten;
  } cuts[] = {
      {false, false, false}, {true, false, false}, {true, true, false},
      {true, false, true},   {true, true, true},
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(::testing::Message()
                 << "moved " << cut.file_moved << ", account file " << cut.account_file_rewritten
                 << ", transfers " << cut.transfers_rewritten);
    // Removing the finished files first gets rid of "accounts/checking.bean", which the original
    // snapshot does not contain and would therefore not overwrite.
    for (const auto& [rel, text] : done) fs::remove(dir / rel);
    for (const auto& [rel, text] : original) put(rel, text);
    if (cut.file_moved) {
      fs::rename(dir / moved_from, dir / moved_to);
      if (cut.account_file_rewritten) put(moved_to, done.at(moved_to));
    }
    if (cut.transfers_rewritten) put("transfers.bean", done.at("transfers.bean"));

    // A new writer loads the half-done state from disk, as a program started after the
    // interruption would.
    Writer& w = open();
    auto again = w.rename_account("Assets:Bank", "Assets:Checking");
    ASSERT_TRUE(again.has_value()) << error_of(again);
    EXPECT_EQ(snapshot(), done);
    EXPECT_FALSE(w.engine().account_exists("Assets:Bank"));
    EXPECT_TRUE(w.engine().account_exists("Assets:Checking"));
  }
}

TEST_F(RenameAccount, FailedWriteLeavesTheLedgerAsItWas) {
  Writer& w = open();
  const auto before = snapshot();
  // The account file is renamed and rewritten before "transfers.bean" refuses the write.
  ::chmod((dir / "transfers.bean").c_str(), 0444);
  auto r = w.rename_account("Assets:Bank", "Assets:Checking");
  ::chmod((dir / "transfers.bean").c_str(), 0644);
  // The file is made writable again before these checks because the rename at the end of the test
  // has to succeed.
  EXPECT_EQ(error_of(r), "ledger not writable: " + full("transfers.bean").string());
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(w.engine().account_exists("Assets:Bank"));
  // The writer still works on the restored ledger.
  EXPECT_TRUE(w.rename_account("Assets:Bank", "Assets:Checking").has_value());
}

TEST_F(RenameAccount, OutsideEditStopsBeforeAnythingChanges) {
  Writer& w = open();
  put("transfers.bean", get("transfers.bean") + "; edited elsewhere\n");
  // Taken after the outside edit, so the comparison below expects that edit to survive.
  const auto before = snapshot();
  // Even an added comment counts as a change. The check covers "transfers.bean" before the account
  // file is moved, so no undo is needed.
  EXPECT_EQ(error_of(w.rename_account("Assets:Bank", "Assets:Checking")),
            "ledger changed externally: " + full("transfers.bean").string());
  EXPECT_EQ(snapshot(), before);
}

TEST_F(RenameAccount, FileThatCannotBeMovedBackIsNamed) {
  // The layout names the account file itself, so the renamed file is no longer loaded and the
  // rename is taken back.
  put("main.bean",
      "include \"accounts/bank.bean\"\ninclude \"accounts/sub.bean\"\n"
      "include \"accounts/cash.bean\"\ninclude \"accounts/adjustments.bean\"\n"
      "include \"accounts/opening-balances.bean\"\ninclude \"transfers.bean\"\n");
  const auto before = snapshot();
  std::shared_ptr<LimitedStore> limited;
  Writer& w = open_limited(limited);
  const std::string moved = full("accounts/checking.bean").string();

  // The store allows this many renames before it refuses. With 2, the move to "checking.bean" uses
  // one and moving it back uses the other, so the ledger ends as it began.
  limited->renames_left = 2;  // the rename and its undo
  auto undone = w.rename_account("Assets:Bank", "Assets:Checking");
  ASSERT_FALSE(undone.has_value());
  EXPECT_EQ(undone.error().message().find("未能还原"), std::string::npos)
      << undone.error().message();
  EXPECT_EQ(snapshot(), before);

  // The move forward uses up the one rename allowed, so the file stays at its new path and the
  // error has to name it. This run starts from a whole ledger because the one before was fully
  // undone.
  limited->renames_left = 1;  // the undo is refused
  auto stuck = w.rename_account("Assets:Bank", "Assets:Checking");
  ASSERT_FALSE(stuck.has_value());
  EXPECT_TRUE(fs::exists(moved));
  EXPECT_NE(stuck.error().message().find("以下改动未能还原：" + moved), std::string::npos)
      << stuck.error().message();
}

}  // namespace
}  // namespace ledger_core::write::testing
