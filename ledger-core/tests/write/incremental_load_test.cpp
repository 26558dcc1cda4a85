// After a write the writer parses again only the journal files whose bytes changed, and an entry
// appended to a file goes into the engine without a whole analysis when nothing else changed.
// Whatever the sequence of writes and outside edits, its engine must be the one a fresh load of
// the folder gives.
//
// TARNWICK_PROPERTY_STEPS sets the number of random steps (default 30) and TARNWICK_PROPERTY_SEED
// the seed (default fixed).

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../support/same_model.h"
#include "ops_fixture.h"

namespace ledger_core::write::testing {
namespace {

using engine::Engine;
using engine::model::ErrorCode;

// An unset or empty variable gives the fallback. Text that does not start with a number reads as
// 0, which as a step count means that no random step is run.
unsigned long env_or(const char* name, unsigned long fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  return std::strtoul(text, nullptr, 10);
}

// Compares everything an answer is made of.
void expect_fresh(const Engine& incremental, const fs::path& root) {
  // Opens a store of its own, so the fresh engine shares no parsed data with the writer. A failed
  // ASSERT leaves only this helper, which is why callers look at HasFailure afterwards.
  auto store = store::LocalStore::create(root);
  ASSERT_TRUE(store.has_value());
  auto fresh = Engine::load_store(**store);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  EXPECT_EQ(incremental.files(), fresh->files());
  EXPECT_EQ(incremental.file_versions(), fresh->file_versions());
  EXPECT_EQ(incremental.diagnostics(), fresh->diagnostics());
  EXPECT_EQ(incremental.accounts(), fresh->accounts());
  ledger_core::testing::expect_same_model(incremental.model(), fresh->model());
  // Where the next appended text will land.
  EXPECT_EQ(incremental.model().transactions_through, fresh->model().transactions_through);
  EXPECT_EQ(incremental.model().end_order, fresh->model().end_order);
}

// The ledger holds findings on purpose, so that a load which loses or doubles a diagnostic shows
// up in the comparison and not just one that loses transactions.
class IncrementalLoadTest : public LedgerFixture {
 protected:
  void SetUp() override {
    LedgerFixture::SetUp();
    fs::create_directories(dir / "2024");
    fs::create_directories(dir / "notes");
    put("main.bean", main_text(true, true));
    put("accounts/bank.bean", "2024-01-01 open Assets:Bank USD\n");
    put("accounts/card.bean", "2024-01-01 open Liabilities:Card USD\n");
    put("accounts/food.bean", "2024-01-01 open Expenses:Food\n");
    put("transfers.bean",
        "2024-01-05 * \"Pay card\"\n  Liabilities:Card  50.00 USD\n  Assets:Bank\n");
    // extra.bean is included here as well as from main.bean, so the include order decides where it
    // is first read. By the assertion on the card its balance is 50.00 - 12.50 = 37.50, so the
    // stated -7.00 fails, while the pad before the bank's assertion gives that account its 100.00.
    put("2024/jan.bean",
        "include \"../notes/extra.bean\"\n"
        "2024-01-10 * \"Groceries\"\n  Expenses:Food  12.50 USD\n  Liabilities:Card\n"
        "2024-01-11 * \"Mystery\"\n  Expenses:Unknown  3.00 USD\n  Assets:Bank\n"
        "2024-01-12 * \"Unbalanced\"\n  Expenses:Food  5.00 USD\n  Assets:Bank  -4.00 USD\n"
        "2024-01-14 pad Assets:Bank Equity:Opening-Balances\n"
        "2024-01-15 balance Assets:Bank  100.00 USD\n"
        "2024-01-20 balance Liabilities:Card  -7.00 USD\n");
    // The middle line is the parse error the random test looks for at its start, with a
    // transaction on either side of it.
    put("2024/feb.bean",
        "2024-02-01 * \"Rent\"\n  Expenses:Food  700.00 USD\n  Assets:Bank\n"
        "2024-02-02 this is not a directive\n"
        "2024-02-03 * \"After the error\"\n  Expenses:Food  1.00 USD\n  Assets:Bank\n");
    put("notes/extra.bean", "2024-01-02 * \"Extra\"\n  Expenses:Food  1.00 USD\n  Assets:Bank\n");
  }

  static std::string main_text(bool extra_first, bool missing) {
    // With extra_first the extra file is read ahead of the accounts; without it, jan.bean is what
    // brings it in. Switching between the two moves its transactions without changing a byte of
    // the file itself.
    std::string text = extra_first ? "include \"notes/extra.bean\"\n" : "";
    text += "include \"accounts/*.bean\"\ninclude \"transfers.bean\"\ninclude \"2024/*.bean\"\n";
    if (missing) text += "include \"missing.bean\"\n";
    return text;
  }

  // A two-posting entry in USD.
  static EntryInput entry(std::string account, std::string counter, std::string description,
                          const char* amount, Date date) {
    EntryInput input;
    input.account = std::move(account);
    input.counter_account = std::move(counter);
    input.description = std::move(description);
    input.amount = dec(amount);
    input.currency = "USD";
    input.date = date;
    return input;
  }

  // The transactions named by their description; their texts are views into the pools of the
  // files that produced them.
  std::string_view description_in(const Engine& engine, std::string_view description) const {
    for (const auto& tx : engine.model().transactions) {
      // Returns the engine's view and not the argument, although the texts are equal: callers
      // compare addresses to learn whether a file was parsed again.
      if (tx.description == description) return tx.description;
    }
    // ASSERT macros return nothing and cannot be used in a function with a result, so the failure
    // is recorded and an empty view returned.
    ADD_FAILURE() << "no transaction " << description;
    return {};
  }
};

TEST_F(IncrementalLoadTest, EveryStepOfARandomSequenceEqualsAFreshLoad) {
  const unsigned long seed = env_or("TARNWICK_PROPERTY_SEED", 24);
  const unsigned long steps = env_or("TARNWICK_PROPERTY_STEPS", 30);
  // A seed repeats a run only with the same build. The standard leaves open how the distribution
  // turns draws into numbers, and in what order the operands of + below make their draws.
  std::mt19937 rng(seed);
  // Gives 0 to n - 1, so n has to be at least 1.
  auto below = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  // From 1.10 to 300.99. Cents start at 10, which gives two digits without padding.
  auto amount = [&] {
    return std::to_string(1 + below(300)) + "." + std::to_string(10 + below(90));
  };
  // Days stop at 28, so the date exists in every month and can be parsed without a check.
  auto day = [&] {
    auto two = [](int n) { return (n < 10 ? "0" : "") + std::to_string(n); };
    return "2024-" + two(1 + below(12)) + "-" + two(1 + below(28));
  };
  // After every assertion, or among them.
  auto entry_day = [&] {
    // Half of the entries fall anywhere in 2024. The others fall on the 10th to 19th of a month in
    // 2025, later than any date a journal text gets, since day() stays within 2024.
    return below(2) == 0
               ? day()
               : "2025-0" + std::to_string(1 + below(9)) + "-1" + std::to_string(below(10));
  };
  // The order matters: below(2) picks one of the two accounts opened with USD, 2 + below(2) one of
  // the expense accounts, the last of which is never opened.
  const std::vector<std::string> accounts{"Assets:Bank", "Liabilities:Card", "Expenses:Food",
                                          "Expenses:Unknown"};
  // A journal text with the findings a ledger has: unknown accounts, unbalanced transactions,
  // pads, assertions, now and then a line that ends the file, and metadata pushed for what
  // follows (a number too long to hold ends the file at the next entry).
  auto journal = [&] {
    std::string text;
    for (int i = 0, n = 1 + below(5); i < n; ++i) {
      // Draws 4 to 7 reach the default, so about four pieces in ten are plain transactions.
      switch (below(10)) {
        case 8:
          text += "pushmeta note: \"x\"\n";
          break;
        case 9:
          text += "pushmeta n: 1.00000000000000000000000000001\n";
          break;
        case 0:
          text += day() + " pad Assets:Bank Equity:Opening-Balances\n";
          break;
        case 1:
          text += day() + " balance " + accounts[below(2)] + "  " + amount() + " USD\n";
          break;
        case 2:
          text += day() + " not a directive\n";
          break;
        case 3:
          // The two amounts are drawn separately, so the sides agree only by chance.
          text += day() + " * \"Unbalanced\"\n  Expenses:Food  " + amount() + " USD\n  " +
                  "Assets:Bank  -" + amount() + " USD\n";
          break;
        default:
          text += day() + " * \"Step\"\n  " + accounts[2 + below(2)] + "  " + amount() +
                  " USD\n  " + accounts[below(2)] + "\n";
      }
    }
    return text;
  };
  auto journal_files = [&] {
    // The files that open accounts and main.bean are left out, so the accounts stay open whatever
    // the steps do.
    std::vector<std::string> out{"transfers.bean", "notes/extra.bean"};
    for (const auto& e : fs::directory_iterator(dir.path() / "2024")) {
      out.push_back("2024/" + e.path().filename().string());
    }
    // The order of a directory listing is unspecified; unsorted, the same seed could pick other
    // files.
    std::sort(out.begin(), out.end());
    return out;
  };

  Writer& w = open();
  // Sometimes with an include that finds no file: then every load is a whole one.
  put("main.bean", main_text(true, false));
  ASSERT_TRUE(w.reload());
  {
    // Makes sure the sequence starts from a ledger with a parse error, so that the comparisons
    // also cover a file with one.
    std::set<ErrorCode> codes;
    for (const auto& d : w.engine().diagnostics()) codes.insert(d.code);
    ASSERT_TRUE(codes.count(ErrorCode::ParseError));
  }
  for (unsigned long step = 0; step < steps; ++step) {
    const int kind = below(6);
    // Names the seed and the step, which is what is needed to run a failing sequence again.
    SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step) + " kind " +
                 std::to_string(kind));
    // Listed anew for each step, as earlier steps may have added or deleted files. The list always
    // holds at least two names, so the draw below is valid.
    auto files = journal_files();
    const std::string some_file = files[below(static_cast<int>(files.size()))];
    // Results of the writes are ignored because the writer may refuse one. Either way its engine
    // has to match the folder afterwards.
    switch (kind) {
      case 0: {
        EntryInput input;
        input.account = accounts[2];
        input.counter_account = accounts[below(2)];
        input.description = "Added";
        input.amount = dec(amount());
        input.currency = "USD";
        input.date = *Date::parse(entry_day());
        (void)w.add_entry(input);
        break;
      }
      case 1:
        (void)w.write_file(some_file, journal(), std::nullopt);
        break;
      case 2:
        (void)w.write_file("2024/new-" + std::to_string(step) + ".bean", journal(), std::nullopt);
        break;
      // Changes the include order and adds or drops the include without a file, so later steps run
      // under both kinds of load.
      case 3:
        (void)w.write_file("main.bean", main_text(below(2) == 0, below(2) == 0), std::nullopt);
        break;
      case 4:
        // Only files that the 2024 wildcard brings in are deleted; the other two are named by
        // include lines.
        if (some_file.rfind("2024/", 0) == 0) (void)w.delete_file(some_file);
        break;
      default:
        // Changed outside the writer: the next reload must see it.
        put(some_file, journal());
        break;
    }
    // Called after the writer's own writes too, where it must leave the engine just as correct.
    auto reloaded = w.reload_if_changed();
    ASSERT_TRUE(reloaded.has_value()) << reloaded.error().message();
    expect_fresh(w.engine(), dir.path());
    // One difference would show up again in the steps that follow, so the first one ends the test.
    if (HasFailure()) return;
  }
}

// The cases run in order on one writer and build on each other's files. In each, the count of
// appended loads says which way was taken, and the comparison with a fresh load says that it was
// right. An entry dated before an assertion has to take the long way, as it can change what comes
// after it.
TEST_F(IncrementalLoadTest, AnAppendedEntryIsTakenWithoutAWholeLoadOnlyWhenThatIsTheSame) {
  // Without the include of missing.bean, which would force a whole load in every case.
  put("main.bean", main_text(true, false));
  // No metadata folder yet: the first write creates it.
  ASSERT_FALSE(fs::exists(dir / ".ledger"));
  Writer& w = open();
  const auto add = [&](const char* day, const char* counter, const char* description) {
    auto r = w.add_entry(entry("Expenses:Food", counter, description, "2.50", *Date::parse(day)));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  };
  struct Case {
    const char* what;
    // Runs before the count is read, so loads it causes are not charged to the entry.
    std::function<void()> before;
    const char* day;
    const char* counter;
    bool appended;
    const char* description = "Added";
  };
  std::string feb = get("2024/feb.bean");
  // One amount replaces another of the same length, so the size of the file gives no hint of the
  // change.
  feb.replace(feb.find("700.00"), 6, "800.00");
  const std::vector<Case> cases{
      {"after every assertion, the writer's first write, which creates the metadata folder", [] {},
       "2025-01-01", "Liabilities:Card", true},
      {"once more", [] {}, "2025-01-01", "Assets:Bank", true},
      {"before the card's assertion", [] {}, "2024-01-18", "Liabilities:Card", false},
      {"before the bank's assertion, on the card", [] {}, "2024-01-14", "Liabilities:Card", false},
      {"after a whole load", [] {}, "2025-02-01", "Assets:Bank", true},
      {"another file changed outside, same size", [&] { put("2024/feb.bean", feb); }, "2025-02-02",
       "Assets:Bank", false},
      {"a new file in a watched folder", [&] { put("2024/mar.bean", ""); }, "2025-02-03",
       "Assets:Bank", false},
      {"a new hidden file that no wildcard matches",
       [&] { put("2024/.draft", "2024-06-01 open Assets:Hidden\n"); }, "2025-02-03", "Assets:Bank",
       true},
      {"a new hidden file that a wildcard matches",
       [&] {
         put("2024/.late.bean",
             "2024-06-01 * \"Late\"\n  Expenses:Food  1.00 USD\n  Assets:Bank\n");
       },
       "2025-02-04", "Assets:Bank", false},
      {"a quote on a heading line and an escaped one, then a tag in the entry",
       [&] {
         // The first quote is never closed and another is escaped. Merely counting quotes would
         // put the appended entry inside a string, although a heading line opens none.
         put("transfers.bean",
             "* Notes \"draft\n2024-01-04 * \"Say \\\"hi\"\n" + get("transfers.bean"));
         // Takes the outside change in beforehand. Otherwise that change alone would force a whole
         // load, as with feb.bean above, and the case would say nothing about the end of the file.
         ASSERT_TRUE(w.reload());
       },
       "2025-02-05", "Assets:Bank", true, "Lunch #a/b"},
      {"once more after them", [] {}, "2025-02-06", "Assets:Bank", true, "Lunch #c/d"},
      {"a number pushed that the entry would carry",
       [&] {
         // Pushed metadata stays in force until it is popped, so an entry added behind it would
         // carry the number.
         put("transfers.bean",
             get("transfers.bean") + "pushmeta n: 1.00000000000000000000000000001\n");
         ASSERT_TRUE(w.reload());
       },
       "2025-03-01", "Assets:Bank", false},
      {"no line end at the end",
       [&] {
         // Text added here would join the last posting line. The new content also takes away the
         // pushed number of the case before.
         put("transfers.bean", "2024-01-05 * \"Pay\"\n  Liabilities:Card  5.00 USD\n  Assets:Bank");
         ASSERT_TRUE(w.reload());
       },
       "2025-03-02", "Assets:Bank", false},
      {"an include that finds no file",
       [&] {
         put("main.bean", main_text(false, true));
         ASSERT_TRUE(w.reload());
       },
       "2025-03-03", "Assets:Bank", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    const auto taken = w.appended_loads();
    add(c.day, c.counter, c.description);
    // Both directions count: an append where a whole load is needed fails here, and so does a
    // needless whole load.
    EXPECT_EQ(w.appended_loads(), taken + (c.appended ? 1 : 0));
    expect_fresh(w.engine(), dir.path());
    if (HasFailure()) return;
  }
}

// Whatever the end of the file written to holds, an appended entry gives the engine of a fresh
// load, and so do the whole load that then takes the file from the parse cache and a second append.
TEST_F(IncrementalLoadTest, AnyEndOfTheFileWrittenToGivesAFreshLoad) {
  put("main.bean", main_text(true, false));
  fs::create_directories(dir / ".ledger/.locks");
  Writer& w = open();
  // Each piece holds something that could mislead a look at the end of the file: open quotes,
  // comments, strings over several lines, escapes, tags and metadata pushed or popped, CRLF line
  // ends. They are joined at random, so a pop can come without its push.
  const std::vector<std::string> pieces{
      "* Notes \"draft\n",
      "; comment \"x\n",
      "2024-01-04 * \"Say \\\"hi\\\\\" #t/x\n  Expenses:Food  1.00 USD\n  Assets:Bank\n",
      "2024-01-04 * \"multi\nline ; #a/b\n* x\" #p/q\n  Expenses:Food  1.00 USD\n  Assets:Bank\n",
      "pushmeta k: \"v\"\n",
      "popmeta k:\n",
      "pushtag #a/b\n",
      "poptag #a/b\n",
      "2024-01-06 * \"x\"\r\n  Expenses:Food  1.00 USD\r\n  Assets:Bank\r\n",
      "\n",
      "  ; indented \"q\n",
      "2024-01-08 open Assets:Late\n  note: \"a #x/y\"\n",
      "#heading \"q\n",
      "2024-01-09 * \"t\" #x/y ; \"c\n  Expenses:Food  1.00 USD\n  Assets:Bank\n",
      "option \"title\" \"x\"\n",
      "2024-01-10 balance Assets:Bank 0 USD\n",
      "\xEF\xBB\xBF",
  };
  std::mt19937 rng(7);
  std::uint64_t taken = 0;
  for (int round = 0; round < 100; ++round) {
    std::string text;
    // Zero pieces are possible and leave the file empty.
    for (int i = 0, n = std::uniform_int_distribution<int>(0, 4)(rng); i < n; ++i) {
      const std::string& piece =
          pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
      // These three bytes are a byte order mark only at the start of a file, so the piece is
      // skipped once there is text.
      if (piece != "\xEF\xBB\xBF" || text.empty()) text += piece;
    }
    SCOPED_TRACE(text);
    put("transfers.bean", text);
    // The engine has to know the new text before the entry comes, or the outside change would rule
    // out an append.
    ASSERT_TRUE(w.reload());
    // The description holds a backslash, a quote and something that looks like a tag, so the
    // entry's own text is as awkward as the file before it.
    EntryInput input =
        entry("Expenses:Food", "Assets:Bank", "Lunch \\\" #a/b", "2.50", Date{2025, 1, 1});
    input.tags = {"c/d"};
    const auto before = w.appended_loads();
    // An entry may be refused behind some of these texts; such a round has nothing to compare.
    if (!w.add_entry(input)) continue;
    taken += w.appended_loads() - before;
    expect_fresh(w.engine(), dir.path());
    // The round number changes the bytes of this file each time, so the reload has something to do
    // while transfers.bean stays as it is.
    put("notes/extra.bean", "2024-01-02 * \"Extra " + std::to_string(round) +
                                "\"\n  Expenses:Food  1.00 USD\n  Assets:Bank\n");
    ASSERT_TRUE(w.reload_if_changed().has_value());
    expect_fresh(w.engine(), dir.path());
    input.date = Date{2025, 1, 2};
    if (w.add_entry(input)) expect_fresh(w.engine(), dir.path());
    if (HasFailure()) return;
  }
  // Without this the test would also pass if every entry led to a whole load, and appending would
  // go untested.
  EXPECT_GT(taken, 0U);
}

// Entries appended to "main.bean" and to a file whose include line, at its end, brings in files
// not read before land where a fresh load puts them.
TEST_F(IncrementalLoadTest, AppendsLandWhereAFreshLoadPutsThem) {
  // Opening an account in main.bean itself gives entries a reason to go there, behind the include
  // lines and thus after all the files those bring in.
  put("main.bean", "2024-01-01 open Assets:Main USD\n" + main_text(true, false));
  fs::create_directories(dir / ".ledger/.locks");
  fs::create_directories(dir / "extra2");
  put("extra2/x.bean", "2024-01-03 * \"X\"\n  Expenses:Food  1.00 USD\n  Assets:Bank\n");
  // The include is relative to the accounts folder and is the last line, so an entry appended to
  // this file comes after the text of extra2 in a fresh load.
  put("accounts/bank.bean", "2024-01-01 open Assets:Bank USD\ninclude \"../extra2/*.bean\"\n");
  Writer& w = open();
  std::uint64_t taken = 0;
  const std::vector<std::pair<const char*, const char*>> pairs{
      {"Assets:Bank", "Equity:Opening-Balances"},
      {"Assets:Main", "Equity:Opening-Balances"},
      {"Liabilities:Card", "Equity:Opening-Balances"},
      {"Assets:Bank", "Liabilities:Card"}};
  for (int round = 0; round < 8; ++round) {
    // Eight rounds go through the four pairs twice, so the second pass appends to files that have
    // already grown.
    const auto& [account, counter] = pairs[round % pairs.size()];
    SCOPED_TRACE(std::to_string(round) + " " + account);
    const auto before = w.appended_loads();
    // Dates run from 2025-03-01 to 2025-03-08, later than any assertion in the ledger, so none of
    // them forces a whole load.
    auto r = w.add_entry(entry(account, counter, "R" + std::to_string(round), "1.25",
                               Date{2025, 3, static_cast<std::uint8_t>(1 + round)}));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    taken += w.appended_loads() - before;
    expect_fresh(w.engine(), dir.path());
    if (HasFailure()) return;
  }
  // All rounds have to be appends; an engine that is right only thanks to a whole load would not
  // do.
  EXPECT_EQ(taken, 8U);
}

TEST_F(IncrementalLoadTest, AFileChangedOutsideWithTheSameSizeIsParsedAgain) {
  Writer& w = open();
  EntryInput input = entry("Expenses:Food", "Liabilities:Card", "Lunch", "9.00", Date{2024, 3, 1});
  ASSERT_TRUE(w.add_entry(input).has_value());  // from here on the writer keeps its parses
  // The views point into the data of the parse that produced them, so a later comparison of
  // addresses tells a reused parse from a new one even where the text is equal.
  const std::string_view rent = description_in(w.engine(), "Rent");
  const std::string_view extra = description_in(w.engine(), "Extra");

  std::string feb = get("2024/feb.bean");
  // Again a change that keeps the size, so a check of sizes alone would go on using the old parse.
  feb.replace(feb.find("700.00"), 6, "800.00");
  put("2024/feb.bean", feb);
  input.date = Date{2024, 3, 2};
  ASSERT_TRUE(w.add_entry(input).has_value());

  expect_fresh(w.engine(), dir.path());
  // The changed file was parsed again; an unchanged one was not.
  EXPECT_NE(description_in(w.engine(), "Rent").data(), rent.data());
  EXPECT_EQ(description_in(w.engine(), "Extra").data(), extra.data());
}

}  // namespace
}  // namespace ledger_core::write::testing
