/*
 * Tests Writer on a real temporary folder, from loading a ledger through adding entries to the
 * finishing pass that follows an edit. That pass moves open dates back, adds pads for failing
 * balance assertions and deletes unused pads, so one added entry can change several files. Tests
 * put files down, open a Writer, make one edit and compare the exact bytes, the list of changed
 * files and the diagnostics. The writer remembers the files it has loaded: anything changed behind
 * its back has to be reloaded before it will write there again.
 */
#include "ledger_core/write/writer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "../support/temp_dir.h"
#include "ledger_core/engine/engine.h"
#include "ledger_core/engine/parser.h"
#include "ledger_core/store/local_store.h"

namespace ledger_core::write {
namespace {

namespace fs = std::filesystem;
using engine::model::ErrorCode;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Google Test's ASSERT macros return from the function without a value, so they cannot be used in
// one that returns a Decimal. A bad literal is recorded as a failure and zero is returned in its
// place.
Decimal dec(std::string_view text) {
  auto d = Decimal::parse(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d ? *d : Decimal{};
}

// The fixture holds a small valid ledger. Assets:Bank declares CNY and the other accounts declare
// no currency, which the currency tests rely on. Everything opens on 2020-01-01, well before the
// usual entry date.
class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "accounts");
    put("main.bean", "include \"accounts/*.bean\"\ninclude \"transfers.bean\"\n");
    put("transfers.bean", "");
    put("accounts/adjustments.bean", "2020-01-01 open Equity:Adjustments\n");
    put("accounts/cash.bean", "2020-01-01 open Assets:Cash\n");
    put("accounts/bank.bean", "2020-01-01 open Assets:Bank CNY\n");
    put("accounts/food.bean", "2020-01-01 open Expenses:Food\n");
    put("accounts/salary.bean", "2020-01-01 open Income:Salary\n");
  }

  void put(const std::string& rel, const std::string& text) { write_file(dir / rel, text); }
  std::string get(const std::string& rel) { return read_file(dir / rel); }

  // Returns an empty optional on failure, so callers check it with ASSERT_TRUE before using it.
  // Tests that change the starting files do so before this call, because loading fixes what the
  // writer takes as known.
  std::optional<Writer> open() {
    auto store = store::LocalStore::create(dir.path());
    EXPECT_TRUE(store.has_value());
    if (!store) return std::nullopt;
    auto writer = Writer::load_store(*store);
    // The error is read only when the expectation fails, since the macro evaluates the streamed
    // message in its failure branch.
    EXPECT_TRUE(writer.has_value()) << writer.error().message();
    if (!writer) return std::nullopt;
    return std::move(*writer);
  }

  // Every file under the root with its bytes, to show that nothing was written.
  std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      if (e.is_regular_file()) out[e.path().string()] = read_file(e.path());
    }
    return out;
  }

  // The date 2024-01-10 lies after the fixture's open dates, so no open line has to move back
  // unless a test changes one of the two. Without a counter account the writer books against
  // Equity:Adjustments.
  static EntryInput entry(std::string account, std::string amount, std::string currency,
                          std::optional<std::string> counter = std::nullopt) {
    EntryInput in;
    in.account = std::move(account);
    in.description = "x";
    in.amount = dec(amount);
    in.currency = std::move(currency);
    in.date = Date{2024, 1, 10};
    in.counter_account = std::move(counter);
    return in;
  }

  TempDir dir;
};

TEST_F(WriterTest, WritesTheExactEntryText) {
  auto w = open();
  ASSERT_TRUE(w);
  EntryInput in;
  in.account = "Expenses:Food";
  // Double quotes would end the quoted text in the journal early, so the writer turns them into
  // single ones.
  in.description = "say \"hi\"";
  // The trailing zero is kept in both postings: 12.50 is written as typed and its negation as
  // -12.50.
  in.amount = dec("12.50");
  in.currency = "CNY";
  in.date = Date{2024, 3, 1};
  in.counter_account = "Assets:Cash";
  in.tags = {"trip", "food"};
  auto r = w->add_entry(in);
  ASSERT_TRUE(r) << r.error().message();
  const std::string block =
      "2024-03-01 * \"say 'hi'\" #trip #food\n"
      "  Expenses:Food 12.50 CNY\n"
      "  Assets:Cash -12.50 CNY\n";
  EXPECT_EQ(get("transfers.bean"), block);
  EXPECT_EQ(r->changed, std::vector<fs::path>{dir / "transfers.bean"});
  EXPECT_TRUE(r->auto_padded.empty());
  EXPECT_FALSE(r->pad_removed);

  // The next entry is separated by one blank line.
  ASSERT_TRUE(w->add_entry(in));
  EXPECT_EQ(get("transfers.bean"), block + "\n" + block);
}

TEST_F(WriterTest, SeparatorOfAppendedEntries) {
  // An entry is set off by exactly one blank line, so what gets added depends on how the file
  // ends: two line breaks after "; transfers", one if the file already ends in one, none if it
  // ends in two. A missing file is created and starts with the entry itself.
  struct {
    std::string before;  // nullopt-like: "<missing>" removes the file
    std::string prefix;
  } cases[] = {
      {"<missing>", ""},
      {"; transfers", "; transfers\n\n"},
      {"; transfers\n", "; transfers\n\n"},
      {"; transfers\n\n", "; transfers\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    if (c.before == "<missing>") {
      fs::remove(dir / "transfers.bean");
    } else {
      put("transfers.bean", c.before);
    }
    // Opened inside the loop because the file was changed outside the writer. The ledger also
    // loads when the included "transfers.bean" is missing.
    auto w = open();
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->add_entry(entry("Assets:Bank", "5", "CNY", "Assets:Cash")));
    EXPECT_EQ(get("transfers.bean"),
              c.prefix + "2024-01-10 * \"x\"\n  Assets:Bank 5 CNY\n  Assets:Cash -5 CNY\n");
  }
}

// The rows show how the target is picked. Booking against a different asset account goes to
// "transfers.bean". An income counter, no counter, or the same account on both sides sends the
// entry to the account's own file.
TEST_F(WriterTest, EntryGoesToItsFile) {
  struct {
    std::string account;
    std::optional<std::string> counter;
    std::string file;
  } cases[] = {
      {"Assets:Bank", "Assets:Cash", "transfers.bean"},
      {"Expenses:Food", "Assets:Cash", "transfers.bean"},
      {"Assets:Cash", "Assets:Cash", "accounts/cash.bean"},
      {"Assets:Bank", "Income:Salary", "accounts/bank.bean"},
      {"Expenses:Food", std::nullopt, "accounts/food.bean"},
  };
  auto w = open();
  ASSERT_TRUE(w);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account + " / " + c.counter.value_or("-"));
    // The default counter does not appear in the input but is written out, so the expected tail
    // has to name it.
    const std::string counter = c.counter.value_or("Equity:Adjustments");
    auto r = w->add_entry(entry(c.account, "1.5", "CNY", c.counter));
    ASSERT_TRUE(r) << r.error().message();
    const std::string tail = "  " + c.account + " 1.5 CNY\n  " + counter + " -1.5 CNY\n";
    const std::string text = get(c.file);
    // Without this guard a file shorter than the tail would make the unsigned subtraction below
    // wrap around, and substr would throw instead of giving a readable failure.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_EQ(r->changed, std::vector<fs::path>{dir / c.file});
  }
}

TEST_F(WriterTest, RefusedEntriesWriteNothing) {
  put("accounts/old.bean", "2020-01-01 open Assets:Old\n2021-01-01 close Assets:Old\n");
  auto w = open();
  ASSERT_TRUE(w);
  // These inputs have one exact message each. When both accounts are unknown, the entry's own
  // account is reported before the counter. USD fails because Assets:Bank declares CNY, while
  // "usd" fails as a malformed code on an account that declares none.
  struct {
    std::string name;
    EntryInput input;
    std::string message;
  } cases[] = {
      {"closed account", entry("Assets:Old", "1", "CNY"), "account is closed: Assets:Old"},
      {"closed counter", entry("Assets:Cash", "1", "CNY", "Assets:Old"),
       "account is closed: Assets:Old"},
      {"unknown account first", entry("Assets:Nope", "1", "CNY", "Assets:Gone"),
       "account not found: Assets:Nope"},
      {"unknown counter", entry("Assets:Cash", "1", "CNY", "Assets:Gone"),
       "account not found: Assets:Gone"},
      {"currency mismatch", entry("Assets:Bank", "1", "USD"),
       "currency mismatch for account Assets:Bank"},
      {"bad currency without declared ones", entry("Assets:Cash", "1", "usd"),
       "invalid argument: 非法币种：usd"},
  };
  EntryInput line_break = entry("Assets:Cash", "1", "CNY");
  line_break.description = "two\nlines";
  EntryInput bad_tag = entry("Assets:Cash", "1", "CNY");
  bad_tag.tags = {"ok", "a b"};
  EntryInput separator = entry("Assets:Cash", "1", "CNY");
  // The bytes E2 80 A8 are the UTF-8 form of the Unicode line separator U+2028, which counts as a
  // line break here. The literal is split because a hex escape takes as many hex digits as follow,
  // and "b" is one.
  separator.description =
      "a\xE2\x80\xA8"
      "b";
  // If it were accepted, the line break would put a second directive of the caller's choice into
  // the journal.
  EntryInput bad_account = entry("Assets:Cash\n2024-01-01 open Assets:X", "1", "CNY");
  // Bytes that are not UTF-8 would leave a file that no longer loads.
  EntryInput not_utf8 = entry("Assets:Cash", "1", "CNY");
  not_utf8.description = "caf\xE9";
  EntryInput not_utf8_tag = entry("Assets:Cash", "1", "CNY");
  not_utf8_tag.tags = {"t\xFF"};

  // Taken before both loops and compared after them, so one check covers all the refused inputs.
  const auto before = snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = w->add_entry(c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  for (const auto* in :
       {&line_break, &bad_tag, &separator, &bad_account, &not_utf8, &not_utf8_tag}) {
    auto r = w->add_entry(*in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineError::Kind::InvalidArgument) << r.error().message();
  }
  // The first tag is valid, so the message shows that the check goes on past it and names the one
  // that fails.
  EXPECT_EQ(w->add_entry(bad_tag).error().message(), "invalid argument: 非法标签：a b");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(WriterTest, DefaultCounterMustExist) {
  // Removed before the writer opens, so this is a ledger without the account and not an outside
  // edit.
  fs::remove(dir / "accounts/adjustments.bean");
  auto w = open();
  ASSERT_TRUE(w);
  auto r = w->add_entry(entry("Assets:Cash", "1", "CNY"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "account not found: Equity:Adjustments");
}

TEST_F(WriterTest, OutsideEditsAreNeverOverwritten) {
  auto w = open();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->reload_if_changed(), false);

  // Same bytes, new modification time: an outside change all the same.
  const fs::path transfers = dir / "transfers.bean";
  put("transfers.bean", "");
  // The time is moved by hand because two writes in quick succession can get the same timestamp on
  // a coarse file system, which would hide the change.
  fs::last_write_time(transfers, fs::last_write_time(transfers) + std::chrono::seconds(5));
  auto r = w->add_entry(entry("Assets:Bank", "1", "CNY", "Assets:Cash"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ledger changed externally: " + transfers.string());
  EXPECT_EQ(get("transfers.bean"), "");

  EXPECT_EQ(w->reload_if_changed(), true);
  // The reload records the new state, so a second check finds nothing and the refused entry can
  // now be added.
  EXPECT_EQ(w->reload_if_changed(), false);
  EXPECT_TRUE(w->add_entry(entry("Assets:Bank", "1", "CNY", "Assets:Cash")));

  // A new visible file in a watched folder makes a reload; a hidden one does not.
  put("accounts/.scratch", "");
  // The writer's own entry was saved just before this, and it does not count as an outside change
  // either.
  EXPECT_EQ(w->reload_if_changed(), false);
  put("accounts/rent.bean", "2020-01-01 open Expenses:Rent\n");
  EXPECT_EQ(w->reload_if_changed(), true);
  EXPECT_TRUE(w->engine().account_exists("Expenses:Rent"));
}

// Temporary files that interrupted writes of dead processes left behind are removed when a
// writer starts; those of a running process, and every other name, stay.
TEST_F(WriterTest, StartRemovesTemporaryFilesOfDeadProcesses) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  // Waiting for the child is what makes its process ID dead. Until then it stays in the process
  // table as a zombie and could still look alive.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string dead = std::to_string(child);
  const std::string live = std::to_string(::getpid());
  // The pattern is a dot, the file's name, ".tmp-", a process ID, a dash and a counter. One file
  // lies in the root and one in "accounts", since both folders hold journal files.
  const std::vector<std::string> removed = {".transfers.bean.tmp-" + dead + "-3",
                                            "accounts/.bank.bean.tmp-" + dead + "-0"};
  const std::vector<std::string> kept = {
      ".main.bean.tmp-" + live + "-7",         // a process that runs
      ".transfers.bean.tmp-" + dead,           // not the pattern: no counter
      ".tmp-" + dead + "-1",                   // not the pattern: no name
      ".notes.tmp-x-1",                        // not the pattern: no pid
      "transfers.bean.tmp-" + dead + "-4",     // not hidden
      "elsewhere/.x.bean.tmp-" + dead + "-5",  // a folder without journal files
  };
  fs::create_directories(dir / "elsewhere");
  for (const auto& rel : removed) put(rel, "partial");
  for (const auto& rel : kept) put(rel, "partial");
  // Loading the writer does the clean-up, so the object itself is not needed.
  ASSERT_TRUE(open());
  for (const auto& rel : removed) EXPECT_FALSE(fs::exists(dir / rel)) << rel;
  for (const auto& rel : kept) EXPECT_TRUE(fs::exists(dir / rel)) << rel;
}

TEST_F(WriterTest, FailedLoadClearsLoadedUntilTheNextReload) {
  auto w = open();
  ASSERT_TRUE(w);
  const std::string main = get("main.bean");
  fs::remove(dir / "main.bean");
  // A failed reload keeps the last good engine for reading but clears loaded(). That flag makes
  // the later reload_if_changed() try again.
  auto r = w->reload();
  ASSERT_FALSE(r);
  EXPECT_FALSE(w->loaded());
  EXPECT_TRUE(w->engine().account_exists("Assets:Cash"));  // the old engine stays
  put("main.bean", main);
  EXPECT_EQ(w->reload_if_changed(), true);
  EXPECT_TRUE(w->loaded());

  // Setting a parser, even a null one, also clears loaded(), because the engine came from the
  // former parser. The next check therefore reloads although no file has changed, and it loads
  // without a parser of the caller's.
  w->set_parser(nullptr);
  EXPECT_FALSE(w->loaded());
  EXPECT_EQ(w->reload_if_changed(), true);
  EXPECT_TRUE(w->loaded());
}

TEST_F(WriterTest, FinishPadsFailingAssertionsOfTheEditedAccounts) {
  put("accounts/cash.bean",
      "2020-01-01 open Assets:Cash\n"
      "2024-03-02 balance Assets:Cash 100 CNY\n");
  put("accounts/bank.bean",
      "2020-01-01 open Assets:Bank CNY\n"
      "2024-03-02 balance Assets:Bank 7 CNY\n");
  auto w = open();
  ASSERT_TRUE(w);
  // The entry brings Assets:Cash to 10 CNY and the assertion wants 100, so the pad has to supply
  // 90. The pad line carries no amount and is dated one day before the assertion.
  auto r = w->add_entry(entry("Assets:Cash", "10", "CNY"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(get("accounts/cash.bean"),
            "2020-01-01 open Assets:Cash\n"
            "2024-03-01 pad Assets:Cash Equity:Adjustments\n"
            "2024-03-02 balance Assets:Cash 100 CNY\n"
            "\n"
            "2024-01-10 * \"x\"\n  Assets:Cash 10 CNY\n  Equity:Adjustments -10 CNY\n");
  ASSERT_EQ(r->auto_padded.size(), 1u);
  // The amount is the gap that was filled, 100 - 10 = 90, and the date is that of the assertion,
  // not of the pad line.
  EXPECT_EQ(r->auto_padded[0], (AutoPad{"Assets:Cash", "CNY", dir / "accounts/cash.bean", dec("90"),
                                        Date{2024, 3, 2}}));
  // The edit, the pad and the entry all touched one file: listed once.
  EXPECT_EQ(r->changed, std::vector<fs::path>{dir / "accounts/cash.bean"});
  // Assets:Bank was not part of the edit: still failing, not padded.
  EXPECT_EQ(get("accounts/bank.bean"),
            "2020-01-01 open Assets:Bank CNY\n2024-03-02 balance Assets:Bank 7 CNY\n");
  EXPECT_TRUE(std::any_of(r->diagnostics.begin(), r->diagnostics.end(),
                          [](const auto& d) { return d.code == ErrorCode::BalanceFailed; }));

  // A raw file write pads every failing account.
  auto raw = w->finish_file_write({dir / "accounts/bank.bean"});
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(get("accounts/bank.bean"),
            "2020-01-01 open Assets:Bank CNY\n"
            "2024-03-01 pad Assets:Bank Equity:Adjustments\n"
            "2024-03-02 balance Assets:Bank 7 CNY\n");
  ASSERT_EQ(raw->auto_padded.size(), 1u);
  EXPECT_EQ(raw->auto_padded[0].account, "Assets:Bank");
  EXPECT_TRUE(std::none_of(raw->diagnostics.begin(), raw->diagnostics.end(),
                           [](const auto& d) { return d.code == ErrorCode::BalanceFailed; }));
}

TEST_F(WriterTest, OnePadPerGroupAndAtMostFourRounds) {
  // Two currencies on one date: one pad line serves only the first assertion of the group, so
  // the other keeps failing; each key is reported once and the pass stops after four rounds.
  put("accounts/wallet.bean",
      "2020-01-01 open Assets:Wallet\n"
      "2024-03-02 balance Assets:Wallet 100 USD\n"
      "2024-03-02 balance Assets:Wallet 50 CNY\n");
  auto w = open();
  ASSERT_TRUE(w);
  auto r = w->add_entry(entry("Assets:Wallet", "10", "USD"));
  ASSERT_TRUE(r) << r.error().message();
  // The gaps are 100 - 10 = 90 USD and 50 - 0 = 50 CNY. More rounds than two may run, but a pair
  // of account and currency already reported is not added again.
  ASSERT_EQ(r->auto_padded.size(), 2u);
  EXPECT_EQ(r->auto_padded[0], (AutoPad{"Assets:Wallet", "USD", dir / "accounts/wallet.bean",
                                        dec("90"), Date{2024, 3, 2}}));
  EXPECT_EQ(r->auto_padded[1], (AutoPad{"Assets:Wallet", "CNY", dir / "accounts/wallet.bean",
                                        dec("50"), Date{2024, 3, 2}}));
  // The two assertions have changed places and the CNY one now stands right below the single pad.
  // The pad serves that one, so the USD assertion is the one failure counted at the end.
  EXPECT_EQ(get("accounts/wallet.bean"),
            "2020-01-01 open Assets:Wallet\n"
            "2024-03-01 pad Assets:Wallet Equity:Adjustments\n"
            "2024-03-02 balance Assets:Wallet 50 CNY\n"
            "2024-03-02 balance Assets:Wallet 100 USD\n"
            "\n"
            "2024-01-10 * \"x\"\n  Assets:Wallet 10 USD\n  Equity:Adjustments -10 USD\n");
  EXPECT_EQ(std::count_if(r->diagnostics.begin(), r->diagnostics.end(),
                          [](const auto& d) { return d.code == ErrorCode::BalanceFailed; }),
            1);
}

TEST_F(WriterTest, ClosedAccountsAreNeverPadded) {
  const std::string old =
      "2020-01-01 open Assets:Old\n"
      "2022-03-02 balance Assets:Old 9 CNY\n"
      "2023-01-01 close Assets:Old\n";
  put("accounts/old.bean", old);
  auto w = open();
  ASSERT_TRUE(w);
  // An empty list of changed files still runs the pass over all accounts, so the 9 CNY assertion
  // is seen and left alone because its account is closed. Being dated before the close does not
  // help it.
  auto r = w->finish_file_write({});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->auto_padded.empty());
  EXPECT_EQ(get("accounts/old.bean"), old);
}

TEST_F(WriterTest, UnusedPadsAreDeleted) {
  // No balance assertion follows the pad, so it has nothing to fill and counts as unused. Its
  // indented metadata line has to go along with it.
  put("accounts/cash.bean",
      "2020-01-01 open Assets:Cash\n"
      "2024-02-01 pad Assets:Cash Equity:Adjustments\n"
      "  note: \"goes with its pad\"\n");
  // Left behind, the metadata line would stand outside any directive and break the file.
  put("accounts/pads.bean",
      "2024-02-01 pad Assets:Bank Equity:Adjustments\n  note: \"x\"\n\n  source: \"y\"\n");
  // Two unused pads in a row, a comment between: both go, the comment stays.
  put("accounts/salary.bean",
      "2020-01-01 open Income:Salary\n"
      "2024-02-01 pad Income:Salary Equity:Adjustments\n"
      "; between\n"
      "2024-02-05 pad Income:Salary Equity:Adjustments\n"
      "2024-02-06 pad Income:Salary Equity:Adjustments\n");
  auto w = open();
  ASSERT_TRUE(w);
  // The entry touches none of the padded accounts: unused pads are removed in the whole ledger,
  // not just for the accounts of the edit.
  auto r = w->add_entry(entry("Expenses:Food", "3", "CNY"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(get("accounts/cash.bean"), "2020-01-01 open Assets:Cash\n");
  // Metadata continues across the blank line, so "source" is removed as well and just the blank
  // line remains.
  EXPECT_EQ(get("accounts/pads.bean"), "\n");
  EXPECT_EQ(get("accounts/salary.bean"), "2020-01-01 open Income:Salary\n; between\n");
  // The list is in path order: the file with the new entry stands between files that merely lost a
  // pad.
  EXPECT_EQ(r->changed,
            (std::vector<fs::path>{dir / "accounts/cash.bean", dir / "accounts/food.bean",
                                   dir / "accounts/pads.bean", dir / "accounts/salary.bean"}));
  EXPECT_TRUE(std::none_of(r->diagnostics.begin(), r->diagnostics.end(), [](const auto& d) {
    return d.code == ErrorCode::UnusedPad || d.code == ErrorCode::ParseError;
  }));
}

TEST_F(WriterTest, UnusedPadFindingNeverDeletesAnotherLine) {
  put("accounts/cash.bean",
      "2020-01-01 open Assets:Cash\n"
      "2024-02-01 pad Assets:Cash Equity:Adjustments\n");
  auto w = open();
  ASSERT_TRUE(w);
  // The finding points at line 2; make line 2 something else behind the engine's back (through
  // the writer, so the guard lets it pass) and the finding is stale.
  struct {
    std::string name;
    std::string text;
  } cases[] = {
      {"an open line",
       "2024-02-01 pad Assets:Cash Equity:Adjustments\n2020-01-01 open Assets:Cash\n"},
      {"another account's pad",
       "2020-01-01 open Assets:Cash\n2024-02-01 pad Assets:Bank Equity:Adjustments\n"},
  };
  const fs::path cash = dir / "accounts/cash.bean";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(w->write_text(cash, c.text));
    // Before deleting, the clean-up looks at the line itself: it must be a pad and must name the
    // account of the finding. The second text passes the first test and fails the other.
    auto cleaned = w->cleanup_unused_pads();
    ASSERT_TRUE(cleaned);
    EXPECT_TRUE(cleaned->empty());
    EXPECT_EQ(get("accounts/cash.bean"), c.text);
  }
}

// The built-in reading, plus one finding that claims an unused pad on a line that is not one.
class MisreportingParser final : public engine::parser::Parser {
 public:
  Result<engine::parser::ParsedInput, EngineError> parse(const store::Store& store,
                                                         const fs::path& root) override {
    // A failed parse is passed on unchanged; the false finding is added only when there is a
    // ledger to hold it.
    auto input = engine::parser::DefaultParser().parse(store, root);
    if (input) {
      input->ledger.diagnostics.push_back(
          {ErrorCode::UnusedPad, "unused pad for Assets:Cash", "accounts/cash.bean", 1});
    }
    return input;
  }
};

TEST_F(WriterTest, ParserFindingsDeleteOnlyRealPadLines) {
  put("accounts/cash.bean",
      "2020-01-01 open Assets:Cash\n"
      "2024-02-01 pad Assets:Cash Equity:Adjustments\n");
  auto store = store::LocalStore::create(dir.path());
  ASSERT_TRUE(store);
  auto w = Writer::load_store(*store, std::make_shared<MisreportingParser>());
  ASSERT_TRUE(w) << w.error().message();
  auto r = w->add_entry(entry("Expenses:Food", "3", "CNY"));
  ASSERT_TRUE(r) << r.error().message();
  // Line 2 really is the unused pad and goes; line 1, claimed by the parser, stays.
  EXPECT_EQ(get("accounts/cash.bean"), "2020-01-01 open Assets:Cash\n");
  EXPECT_TRUE(w->engine().account_exists("Assets:Cash"));
}

TEST_F(WriterTest, OpenDatesMoveBackWithTheirComments) {
  put("accounts/food.bean", "2024-02-01  open Expenses:Food  ; groceries\n");
  auto w = open();
  ASSERT_TRUE(w);
  EntryInput in = entry("Expenses:Food", "4", "CNY");
  // This is earlier than the open date 2024-02-01, so the entry would use an account that is not
  // open yet. The writer moves the open line back to the entry's date.
  in.date = Date{2024, 1, 5};
  auto r = w->add_entry(in);
  ASSERT_TRUE(r) << r.error().message();
  // Rewriting the line leaves a single space after the date but keeps the comment together with
  // the two spaces before it.
  EXPECT_EQ(get("accounts/food.bean"),
            "2024-01-05 open Expenses:Food  ; groceries\n"
            "\n"
            "2024-01-05 * \"x\"\n  Expenses:Food 4 CNY\n  Equity:Adjustments -4 CNY\n");
  EXPECT_EQ(w->engine().open_date("Expenses:Food"), (Date{2024, 1, 5}));
}

TEST_F(WriterTest, AutoPadsMoveTheAdjustmentsOpenDateBack) {
  // Equity:Adjustments is not part of the edit; only the pad written for it references it early.
  put("accounts/adjustments.bean", "2024-06-01 open Equity:Adjustments ; system\n");
  put("accounts/cash.bean",
      "2020-01-01 open Assets:Cash\n"
      "2024-03-02 balance Assets:Cash 100 CNY\n");
  auto w = open();
  ASSERT_TRUE(w);
  // The counter is Income:Salary, so the entry itself does not mention Equity:Adjustments.
  EntryInput in = entry("Assets:Cash", "10", "CNY", "Income:Salary");
  in.date = Date{2024, 1, 10};
  auto r = w->add_entry(in);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->auto_padded.size(), 1u);
  // The pad is dated 2024-03-01, one day before the assertion, and that becomes the new open date.
  // The open dates therefore have to be checked again once pads are written.
  EXPECT_EQ(get("accounts/adjustments.bean"), "2024-03-01 open Equity:Adjustments ; system\n");
  EXPECT_EQ(r->changed,
            (std::vector<fs::path>{dir / "accounts/adjustments.bean", dir / "accounts/cash.bean"}));
}

TEST_F(WriterTest, EditKeepsCommentsBlankLinesAndConvertsLineEnds) {
  put("accounts/cash.bean",
      "; cash in the drawer\r\n"
      "2020-01-01 open Assets:Cash ; since the start\r\n"
      "  note: \"a;b\" ; inline\r\n"
      "\r\n"
      "; checked by hand\r\n"
      "2024-03-02 balance Assets:Cash 100 CNY ; counted\r\n"
      "\r\n");
  auto w = open();
  ASSERT_TRUE(w);
  // The entry alone would be a plain append. The failing assertion, 10 against 100 CNY, adds a pad
  // in the middle of the file and so tests the rewriting of existing lines.
  auto r = w->add_entry(entry("Assets:Cash", "10", "CNY", "Income:Salary"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(get("accounts/cash.bean"),
            "; cash in the drawer\n"
            "2020-01-01 open Assets:Cash ; since the start\n"
            "  note: \"a;b\" ; inline\n"
            "\n"
            "; checked by hand\n"
            "2024-03-01 pad Assets:Cash Equity:Adjustments\n"
            "2024-03-02 balance Assets:Cash 100 CNY ; counted\n"
            "\n"
            "\n"  // "\r\n\r\n" does not end in "\n\n", so the append added one more
            "2024-01-10 * \"x\"\n  Assets:Cash 10 CNY\n  Income:Salary -10 CNY\n");
}

TEST_F(WriterTest, RawWriteThatBreaksTheLedgerIsReported) {
  auto w = open();
  ASSERT_TRUE(w);
  fs::remove(dir / "main.bean");
  // The file operation is already done when this is called, so a failed reload is reported inside
  // a successful result. The diagnostic has no file because it concerns the ledger as a whole.
  auto r = w->finish_file_write({dir / "main.bean"});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->diagnostics.size(), 1u);
  EXPECT_EQ(r->diagnostics[0].code, ErrorCode::ReadUnavailable);
  EXPECT_TRUE(r->diagnostics[0].message.view().starts_with("读取不可用："));
  EXPECT_FALSE(r->diagnostics[0].file);
  EXPECT_EQ(r->changed, std::vector<fs::path>{dir / "main.bean"});
  EXPECT_FALSE(w->loaded());
}

TEST_F(WriterTest, BalanceAndPadLinesInFiles) {
  auto w = open();
  ASSERT_TRUE(w);
  const fs::path cash = dir / "accounts/cash.bean";
  const fs::path fresh = dir / "accounts/new.bean";
  // A file that does not exist is created with just this line, and the amount keeps its two
  // decimals.
  ASSERT_TRUE(w->upsert_balance(fresh, "Assets:Cash", Date{2024, 3, 1}, dec("1250.00"), "CNY"));
  EXPECT_EQ(get("accounts/new.bean"), "2024-03-01 balance Assets:Cash 1250.00 CNY\n");

  const std::string crlf =
      "2020-01-01 open Assets:Cash\r\n2024-03-01 balance Assets:Cash 1 CNY\r\n";
  put("accounts/cash.bean", crlf);
  // The file was replaced outside the writer, so without this reload the writes to it below would
  // be refused as outside changes.
  ASSERT_TRUE(w->reload());
  // Nothing to do: the file keeps its bytes, "\r\n" included.
  ASSERT_TRUE(w->normalize_pads(cash, "Assets:Cash", Date{2024, 3, 1}, {}));
  // The empty currency list in the call above and the date without an assertion in this one both
  // leave nothing to pad. The file must not be rewritten then, or its line ends would change.
  ASSERT_TRUE(w->normalize_pads(cash, "Assets:Cash", Date{2024, 3, 2}, {"CNY"}));
  EXPECT_EQ(get("accounts/cash.bean"), crlf);

  // The pad belongs on the day before 2024-03-01, which is 2024-02-29 because 2024 is a leap year.
  ASSERT_TRUE(w->normalize_pads(cash, "Assets:Cash", Date{2024, 3, 1}, {"CNY"}));
  EXPECT_EQ(get("accounts/cash.bean"),
            "2020-01-01 open Assets:Cash\n"
            "2024-02-29 pad Assets:Cash Equity:Adjustments\n"
            "2024-03-01 balance Assets:Cash 1 CNY\n");
  // An assertion for the same account, date and currency is replaced where it stands, from 1 to
  // -2, instead of gaining a second line.
  ASSERT_TRUE(w->upsert_balance(cash, "Assets:Cash", Date{2024, 3, 1}, dec("-2"), "CNY"));
  EXPECT_EQ(get("accounts/cash.bean"),
            "2020-01-01 open Assets:Cash\n"
            "2024-02-29 pad Assets:Cash Equity:Adjustments\n"
            "2024-03-01 balance Assets:Cash -2 CNY\n");

  // Both go through the outside-change guard.
  put("accounts/cash.bean", "changed elsewhere\n");
  auto r = w->upsert_balance(cash, "Assets:Cash", Date{2024, 3, 1}, dec("1"), "CNY");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::ChangedExternally);
}

TEST_F(WriterTest, AccountFileNames) {
  put("accounts/checking.bean", "");
  put("accounts/checking-2.bean", "");
  auto w = open();
  ASSERT_TRUE(w);
  // The name comes from the last part of the account in lower case. "checking.bean" and
  // "checking-2.bean" are taken, so the number goes up to 3; numbering starts at 2 because the
  // plain name counts as the first.
  EXPECT_EQ(w->account_file_name(dir / "accounts", "Assets:Bank:Checking"), "checking-3.bean");
  EXPECT_EQ(w->account_file_name(dir / "accounts", "Assets:Bank:HSBC"), "hsbc.bean");
  // The folder above the root is refused before any name is offered, so a caller cannot be handed
  // a path outside the ledger.
  auto outside = w->account_file_name(dir.path().parent_path(), "Assets:X");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind(), EngineError::Kind::PathOutsideRoot);
}

}  // namespace
}  // namespace ledger_core::write
