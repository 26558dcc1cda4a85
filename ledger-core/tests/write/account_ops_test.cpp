/*
 * Runs account updates, closings, reopenings and creations through a Writer on a ledger in a test
 * folder. A test puts its files in place first and then opens the Writer, since the engine's view
 * comes from what was loaded. Refusals are checked by their exact message and by a snapshot
 * showing that the files stayed the same; successes by the file texts, the reported changed paths
 * and, in places, the engine afterwards. Stores with limits are used to make a write or a removal
 * fail halfway.
 */
#include "ops_fixture.h"

namespace ledger_core::write::testing {
namespace {

class AccountOps : public LedgerFixture {
 protected:
  // The base set-up runs first because these files go on top of the ledger it prepares. Tests may
  // put the same name again to replace a file, as long as they do so before opening the Writer.
  void SetUp() override {
    LedgerFixture::SetUp();
    put("accounts/bank.bean",
        "2020-01-01 open Assets:Bank USD,GBP ; main\n"
        "  bank: \"X\" ; old bank\n");
    put("accounts/cash.bean", "2020-01-01 open Assets:Cash");  // no final line end
    put("accounts/closed.bean", "2020-01-01 open Assets:Old\n2021-01-01 close Assets:Old\n");
    // The dates below set the limits that the tests probe. Assets:Bank has postings on 2024-02-01
    // and 2024-02-05 and a later balance on 2024-05-01; Assets:Cash has its last activity in the
    // pad of 2024-03-01, the day before its balance.
    put("transfers.bean",
        "2024-02-01 * \"x\"\n  Assets:Bank  -10 USD\n  Assets:Cash  10 USD\n\n"
        "2024-02-05 * \"y\"\n  Assets:Bank  -5 GBP\n  Assets:Cash  5 GBP\n\n"
        "2024-03-01 pad Assets:Cash Equity:Adjustments\n"
        "2024-03-02 balance Assets:Cash 100 USD\n"
        "2024-05-01 balance Assets:Bank -10 USD\n");
  }
};

// ---- update ----

TEST_F(AccountOps, UpdateRefusals) {
  Writer& w = open();
  const auto before = snapshot();
  // One day after the first posting to Assets:Bank on 2024-02-01, so it is the earliest open date
  // that must be refused.
  const Date late{2024, 2, 2};
  struct Case {
    const char* name;
    const char* account;
    std::optional<Date> date;
    // A list stands for the complete new set. USD and EUR would drop GBP, which the posting of
    // 2024-02-05 uses, so that request is refused; for a closed account even an empty list counts
    // as a change of currencies.
    std::optional<std::vector<std::string>> currencies;
    Writer::MetadataPatch patch;
    std::string expected;
  } cases[] = {
      {"unknown account before empty request",
       "Assets:Nope",
       std::nullopt,
       std::nullopt,
       {},
       "account not found: Assets:Nope"},
      {"empty request",
       "Assets:Bank",
       std::nullopt,
       std::nullopt,
       {},
       "invalid argument: 没有要更新的字段"},
      {"closed: date",
       "Assets:Old",
       Date{2020, 1, 1},
       std::nullopt,
       {},
       "invalid argument: 已关闭账户只能更新显示名等 metadata"},
      {"closed: empty currency list",
       "Assets:Old",
       std::nullopt,
       std::vector<std::string>{},
       {},
       "invalid argument: 已关闭账户只能更新显示名等 metadata"},
      {"bad key",
       "Assets:Bank",
       std::nullopt,
       std::nullopt,
       {{"Bad", "x"}},
       "invalid argument: 非法的 metadata 键：Bad"},
      {"value with a line break",
       "Assets:Bank",
       std::nullopt,
       std::nullopt,
       {{"note", "a\nb"}},
       "invalid argument: metadata 值不合法：note"},
      {"value with a line separator",
       "Assets:Bank",
       std::nullopt,
       std::nullopt,
       {{"note", "a\u2028b"}},
       "invalid argument: metadata 值不合法：note"},
      {"open date after the first entry",
       "Assets:Bank",
       late,
       std::nullopt,
       {},
       "invalid argument: 开立日期不能晚于已有条目（最早 2024-02-01）"},
      {"bad currency",
       "Assets:Bank",
       std::nullopt,
       std::vector<std::string>{"USD", "us d"},
       {},
       "invalid argument: 非法币种：us d"},
      {"used currency dropped",
       "Assets:Bank",
       std::nullopt,
       std::vector<std::string>{"USD", "EUR"},
       {},
       "invalid argument: 不能移除已使用的币种：GBP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one Writer, so a refusal must also leave it able to answer the next request.
    EXPECT_EQ(error_of(w.update_account(c.account, c.date, c.currencies, c.patch)), c.expected);
  }
  EXPECT_EQ(snapshot(), before);
}

TEST_F(AccountOps, UpdateRewritesOpenLineAndMetadataOnly) {
  Writer& w = open();
  // The new open date equals the day of the first posting, the latest one allowed. GBP is given
  // twice and keeps its first place, so the line reads GBP,USD,EUR in the order of the request and
  // not in that of the old line.
  auto r = w.update_account("Assets:Bank", Date{2024, 2, 1},
                            std::vector<std::string>{"GBP", "USD", "GBP", "EUR"},
                            {{"bank", "Y \"Z\""}, {"alpha", "A"}});
  ASSERT_TRUE(r.has_value()) << error_of(r);
  EXPECT_EQ(get("accounts/bank.bean"),
            "2024-02-01 open Assets:Bank GBP,USD,EUR ; main\n"
            "  bank: \"Y 'Z'\" ; old bank\n"
            "  alpha: \"A\"\n");
  EXPECT_EQ(r->changed, std::vector<fs::path>{full("accounts/bank.bean")});
  EXPECT_EQ(w.engine().open_date("Assets:Bank"), (Date{2024, 2, 1}));

  // Metadata only, on a closed account; removing a key that is not there writes nothing.
  auto closed =
      w.update_account("Assets:Old", std::nullopt, std::nullopt, {{"gone", std::nullopt}});
  ASSERT_TRUE(closed.has_value()) << error_of(closed);
  // The request succeeds although it has no effect: a metadata patch is allowed on a closed
  // account, and a missing key is not an error.
  EXPECT_EQ(get("accounts/closed.bean"),
            "2020-01-01 open Assets:Old\n2021-01-01 close Assets:Old\n");
}

// ---- close and reopen ----

TEST_F(AccountOps, CloseChecksDates) {
  Writer& w = open();
  const auto before = snapshot();
  struct Case {
    const char* account;
    Date day;
    std::string expected;
  } cases[] = {
      {"Assets:Bank", Date{2019, 12, 31},
       "invalid argument: 关闭日期不能早于开立日期（2020-01-01）"},
      {"Assets:Bank", Date{2024, 2, 4},
       "invalid argument: 关闭日期不能早于已有条目或归集（最晚 2024-02-05）"},
      {"Assets:Cash", Date{2024, 2, 29},
       "invalid argument: 关闭日期不能早于已有条目或归集（最晚 2024-03-01）"},
      {"Equity:Adjustments", Date{2024, 6, 1}, "invalid argument: 系统账户不允许关闭"},
      {"Assets:Old", Date{2024, 6, 1}, "account is closed: Assets:Old"},
      {"Assets:Nope", Date{2024, 6, 1}, "account not found: Assets:Nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    // The limit for Assets:Cash is its pad on 2024-03-01, not its last transaction on 2024-02-05,
    // so 2024-02-29 is one day too early. For Assets:Bank, 2024-02-04 falls one day before its
    // last posting.
    EXPECT_EQ(error_of(w.close_account(c.account, c.day)), c.expected);
  }
  EXPECT_EQ(snapshot(), before);

  // The day of the latest posting is accepted; the later assertion does not count.
  auto r = w.close_account("Assets:Bank", Date{2024, 2, 5});
  ASSERT_TRUE(r.has_value()) << error_of(r);
  EXPECT_EQ(get("accounts/bank.bean"),
            "2020-01-01 open Assets:Bank USD,GBP ; main\n  bank: \"X\" ; old bank\n"
            "2024-02-05 close Assets:Bank\n");
  EXPECT_EQ(r->changed, std::vector<fs::path>{full("accounts/bank.bean")});
  EXPECT_TRUE(w.engine().close_date("Assets:Bank"));
}

TEST_F(AccountOps, CloseAddsALineEndAndNoPad) {
  put("transfers.bean", "2024-03-02 balance Assets:Cash 100 USD\n");  // fails: no pad
  Writer& w = open();
  // The failing balance does not block the closing and is not repaired by it: transfers.bean keeps
  // its text and no pad is reported. As cash.bean lacks a final line end, one has to be written
  // before the close line.
  auto r = w.close_account("Assets:Cash", Date{2024, 6, 30});
  ASSERT_TRUE(r.has_value()) << error_of(r);
  EXPECT_EQ(get("accounts/cash.bean"),
            "2020-01-01 open Assets:Cash\n2024-06-30 close Assets:Cash\n");
  EXPECT_EQ(get("transfers.bean"), "2024-03-02 balance Assets:Cash 100 USD\n");
  EXPECT_TRUE(r->auto_padded.empty());
}

TEST_F(AccountOps, ReopenRemovesEveryCloseLine) {
  // The close lines are spread over main.bean and closed.bean while the open line is in old.bean,
  // so reopening has to look beyond the file that opens the account.
  put("main.bean",
      "include \"accounts/*.bean\"\ninclude \"transfers.bean\"\r\n2021-06-01 close Assets:Old ; "
      "twice\r\n");
  put("accounts/closed.bean", "2021-01-01 close Assets:Old\n");
  put("accounts/old.bean", "2020-01-01 open Assets:Old\n");
  Writer& w = open();
  EXPECT_EQ(error_of(w.reopen_account("Assets:Bank")), "account is not closed: Assets:Bank");
  auto r = w.reopen_account("Assets:Old");
  ASSERT_TRUE(r.has_value()) << error_of(r);
  EXPECT_EQ(get("main.bean"), "include \"accounts/*.bean\"\ninclude \"transfers.bean\"\n");
  // The file that held just the close line is emptied, not deleted, and so it still counts among
  // the changed files.
  EXPECT_EQ(get("accounts/closed.bean"), "");
  EXPECT_EQ(r->changed, (std::vector<fs::path>{full("accounts/closed.bean"), full("main.bean")}));
  EXPECT_FALSE(w.engine().close_date("Assets:Old"));
}

TEST_F(AccountOps, ReopenNamesAFileWrittenBeforeItsWriteFailed) {
  put("main.bean",
      "include \"accounts/*.bean\"\ninclude \"transfers.bean\"\n2021-06-01 close Assets:Old\n");
  const auto before = snapshot();
  std::shared_ptr<LimitedStore> limited;
  Writer& w = open_limited(limited);
  // The new text reaches the disk, then taking its fingerprint fails.
  limited->fail_read_after_write = true;
  // Both main.bean and accounts/closed.bean hold a close line, so two files need a write and the
  // failure comes at the first of them.
  auto r = w.reopen_account("Assets:Old");
  ASSERT_FALSE(r.has_value());
  // The order of the writes is not assumed: the changed file is found by comparing snapshots.
  // Exactly one difference shows that the work stopped before the second file, and that file must
  // be the one named in the error.
  std::vector<std::string> changed;
  for (const auto& [name, text] : snapshot()) {
    if (before.at(name) != text) changed.push_back(name);
  }
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_NE(r.error().message().find("以下改动未能还原：" + full(changed.front()).string()),
            std::string::npos)
      << r.error().message();
}

// ---- create ----

TEST_F(AccountOps, CreateWritesItsOwnFile) {
  // Files with these names are taken even when empty. The name comes from the last part of the
  // account in lower case, so Assets:Bank:Checking tries checking and checking-2 before it gets
  // checking-3.
  put("accounts/checking.bean", "");
  put("accounts/checking-2.bean", "");
  Writer& w = open();
  auto r = w.create_account("Assets:Bank:Checking", {"USD", "EUR", "USD"}, Date{2024, 1, 15},
                            {{"note", "say \"hi\""}, {"bank", "B"}});
  ASSERT_TRUE(r.has_value()) << error_of(r);
  // The repeated USD is dropped, and the metadata is written in key order, bank before note,
  // although the request gives note first.
  EXPECT_EQ(get("accounts/checking-3.bean"),
            "2024-01-15 open Assets:Bank:Checking USD,EUR\n  bank: \"B\"\n  note: \"say 'hi'\"\n");
  EXPECT_EQ(r->changed, std::vector<fs::path>{full("accounts/checking-3.bean")});
  EXPECT_EQ(w.engine().account_file("Assets:Bank:Checking"), full("accounts/checking-3.bean"));

  // With no currencies and no metadata the file is a single open line, with no trailing space
  // after the account.
  ASSERT_TRUE(w.create_account("Assets:Bank:HSBC", {}, Date{2024, 1, 15}, {}).has_value());
  EXPECT_EQ(get("accounts/hsbc.bean"), "2024-01-15 open Assets:Bank:HSBC\n");
}

TEST_F(AccountOps, CreateRefusals) {
  Writer& w = open();
  const auto before = snapshot();
  struct Case {
    const char* account;
    std::vector<std::string> currencies;
    std::map<std::string, std::string> metadata;
    std::string expected;
  } cases[] = {
      {"Assets:bad", {"usd"}, {}, "invalid argument: 非法账户名：Assets:bad"},
      {"Assets:New", {"usd"}, {{"Key", "v"}}, "invalid argument: 非法的 metadata 键：Key"},
      {"Assets:New", {}, {{"note", "tab\there"}}, "invalid argument: metadata 值不合法：note"},
      {"Assets:New", {"USD", "U\u2028"}, {}, "invalid argument: 非法币种：U\u2028"},
      {"Assets:Bank", {}, {}, "account already exists: Assets:Bank"},
  };
  for (const auto& c : cases) {
    // The trace shows the expected message because several cases use the same account name.
    SCOPED_TRACE(c.expected);
    // Some cases are wrong in two ways and so fix the order of the checks: a bad account name is
    // reported before a bad currency, and a bad metadata key before a bad currency.
    EXPECT_EQ(error_of(w.create_account(c.account, c.currencies, Date{2024, 1, 1}, c.metadata)),
              c.expected);
  }
  EXPECT_EQ(snapshot(), before);
}

TEST_F(AccountOps, CreateNeedsALayoutThatLoadsTheFile) {
  // This main file does not include the accounts folder, so a file made there would never be
  // loaded and the new account would not exist for the engine.
  put("main.bean", "include \"transfers.bean\"\n2020-01-01 open Equity:Adjustments\n");
  Writer& w = open();
  const auto before = snapshot();
  EXPECT_EQ(error_of(w.create_account("Assets:New", {}, Date{2024, 1, 1}, {})),
            "ledger layout does not include: " + full("accounts/new.bean").string());
  EXPECT_EQ(snapshot(), before);

  // A new file that cannot be removed again is named.
  std::shared_ptr<LimitedStore> limited;
  Writer& kept = open_limited(limited);
  // The limit is set after opening, just before the call. The new file is written first and then
  // cannot be taken back, so it stays on disk and the error must name it.
  limited->removals_left = 0;
  auto stuck = kept.create_account("Assets:New", {}, Date{2024, 1, 1}, {});
  ASSERT_FALSE(stuck.has_value());
  EXPECT_NE(stuck.error().message().find("以下改动未能还原：" + full("accounts/new.bean").string()),
            std::string::npos)
      << stuck.error().message();
  EXPECT_TRUE(fs::exists(full("accounts/new.bean")));

  // With the folder itself gone, the error names the folder and not the file that would have been
  // made in it.
  fs::remove_all(dir / "accounts");
  Writer& again = open();
  EXPECT_EQ(error_of(again.create_account("Assets:New", {}, Date{2024, 1, 1}, {})),
            "ledger layout does not include: " + full("accounts").string());
}

}  // namespace
}  // namespace ledger_core::write::testing
