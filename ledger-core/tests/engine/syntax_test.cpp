#include "ledger_core/engine/syntax.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>

#include "../../src/engine/directive_sink.h"
#include "journal_samples.h"
#include "ledger_core/helper_threads.h"
#include "ledger_fixture.h"

namespace ledger_core::engine::syntax {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class Loading : public testing::LedgerFixture {
 protected:
  LoadedSyntax load_ok() {
    auto s = store();
    auto r = load(*s);
    if (!r) ADD_FAILURE() << r.error().message();
    return r ? std::move(*r) : LoadedSyntax{};
  }

  std::vector<std::string> rel_files(const LoadedSyntax& l) const {
    std::vector<std::string> out;
    for (const auto& f : l.files) out.push_back(f.lexically_relative(dir_.path()).string());
    return out;
  }

  std::vector<std::string> opened(const LoadedSyntax& l) const {
    std::vector<std::string> out;
    for (const auto& d : l.directives)
      if (auto* o = std::get_if<RawOpen>(&d.content)) out.emplace_back(o->account);
    return out;
  }
};

TEST_F(Loading, MissingOrFolderMainFails) {
  auto r = load(*store());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no main.bean found in " + dir_.path().string());
  std::filesystem::create_directory(full("main.bean"));
  auto again = load(*store());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), EngineError::Kind::MainNotFound);
}

TEST_F(Loading, InvalidUtf8MainFailsAndIncludedFileIsADiagnostic) {
  write("main.bean", "include \"bad.bean\"\n");
  write("bad.bean", "2024-01-01 open Assets:Caf\xe9\n");
  LoadedSyntax l = load_ok();
  EXPECT_THAT(
      describe(l.diagnostics),
      ElementsAre("ledger_encoding_error@bad.bean invalid UTF-8 in " + full("bad.bean").string()));
  EXPECT_THAT(rel_files(l), ElementsAre("main.bean", "bad.bean"));

  write("main.bean", "\xff\n");
  auto r = load(*store());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid UTF-8 in " + full("main.bean").string());
}

TEST_F(Loading, IncludeCycleLoadsEachFileOnce) {
  write("main.bean", "include \"a.bean\"\n2024-01-01 open Assets:Main\n");
  write("a.bean", "include \"b.bean\"\n2024-01-01 open Assets:A\n");
  write("b.bean", "include \"a.bean\"\ninclude \"main.bean\"\n2024-01-01 open Assets:B\n");
  LoadedSyntax l = load_ok();
  EXPECT_THAT(rel_files(l), ElementsAre("main.bean", "a.bean", "b.bean"));
  // Included directives go in at the position of the include line.
  EXPECT_THAT(opened(l), ElementsAre("Assets:B", "Assets:A", "Assets:Main"));
  EXPECT_THAT(l.diagnostics, IsEmpty());
}

TEST_F(Loading, WildcardIncludesInNameOrderIncludingItself) {
  write("main.bean", "include \"*.bean\"\ninclude \"accounts/*.bean\"\n");
  write("b.bean", "2024-01-01 open Assets:B\n");
  write("a.bean", "2024-01-01 open Assets:A\n");
  write("accounts/z.bean", "2024-01-01 open Assets:Z\n");
  write("accounts/y.bean", "2024-01-01 open Assets:Y\n");
  write("accounts/notes.txt", "not a journal\n");
  LoadedSyntax l = load_ok();
  EXPECT_THAT(rel_files(l),
              ElementsAre("main.bean", "a.bean", "b.bean", "accounts/y.bean", "accounts/z.bean"));
  EXPECT_THAT(l.diagnostics, IsEmpty());
}

TEST_F(Loading, IncludeProblemsAreDiagnostics) {
  write("main.bean",
        "include \"accounts/*.bean\"\n"
        "include \"../x.bean\"\n"
        "include \"/etc/passwd\"\n"
        "include \"missing.bean\"\n"
        "include \"sub*/a.bean\"\n"
        "include \"dir?\"\n"
        "include \"sub/nested.bean\"\n");
  write("x.bean", "2024-01-01 open Assets:X\n");
  write("accounts/readme.txt", "");
  write("dirA/keep.bean", "");
  write("sub/nested.bean", "include \"../x.bean\"\n");
  LoadedSyntax l = load_ok();
  std::string cannot_read_dir = "io_error@dirA cannot read " + full("dirA").string() + ": ";
  auto ds = describe(l.diagnostics);
  ASSERT_EQ(ds.size(), 6u);
  EXPECT_EQ(ds[0], "include_not_found@main.bean include matched no files: accounts/*.bean");
  EXPECT_EQ(ds[1], "include_not_found@main.bean include outside ledger: ../x.bean");
  EXPECT_EQ(ds[2], "include_not_found@main.bean include outside ledger: /etc/passwd");
  EXPECT_EQ(ds[3], "include_not_found@main.bean include not found: missing.bean");
  EXPECT_EQ(ds[4], "include_not_found@main.bean include not found: sub*/a.bean");
  // A pattern that matches a folder takes it; its read fails.
  EXPECT_EQ(ds[5].rfind(cannot_read_dir, 0), 0u) << ds[5];
  // From a sub-folder, ../x.bean stays inside the root.
  EXPECT_THAT(rel_files(l), ElementsAre("main.bean", "dirA", "sub/nested.bean", "x.bean"));
  EXPECT_THAT(opened(l), ElementsAre("Assets:X"));
}

TEST_F(Loading, SyntaxErrorKeepsEarlierLinesAndSkipsRestOfFile) {
  write("main.bean", "include \"inc.bean\"\n2024-01-01 open Assets:After\n");
  write("inc.bean",
        "2024-01-01 open Assets:L1\n"
        "2024-01-01 open Assets:L2\n"
        "; comment\n"
        "2024-01-01 open Assets:L4\n"
        "2024-01-01 open lowercase\n"
        "2024-01-01 open Assets:L6\n");
  LoadedSyntax l = load_ok();
  EXPECT_THAT(opened(l), ElementsAre("Assets:L1", "Assets:L2", "Assets:L4", "Assets:After"));
  ASSERT_EQ(l.diagnostics.size(), 1u);
  EXPECT_EQ(l.diagnostics[0].code, model::ErrorCode::ParseError);
  EXPECT_EQ(l.diagnostics[0].line, 5u);
  EXPECT_EQ(l.diagnostics[0].file, full("inc.bean"));
}

TEST_F(Loading, DirectivesAndDescriptions) {
  write("main.bean",
        "2024-01-01 open Assets:Cash USD,EUR,USD\n"
        "  note: \"main \\\"cash\\\"\"\n"
        "  limit: 1,000.50\n"
        "  ccy: EUR\n"
        "2024-01-02 * \"Shop\" \"Milk\"\n  Assets:Cash 10 * 2 USD\n  Expenses:Food\n"
        "2024-01-03 * \"Milk\"\n  Assets:Cash 1 USD @ 1 EUR\n"
        "2024-01-04 *\n  Assets:Cash 1 USD\n"
        "2024-01-05 balance Assets:Cash 10.00 ~ 0.5 USD\n"
        "2024-01-06 pad Assets:Cash Equity:Opening-Balances\n"
        "2024-01-07 price USD 1.1 EUR\n"
        "2024-01-08 commodity USD\n"
        "2024-01-09 close Assets:Cash");  // no final line feed
  LoadedSyntax l = load_ok();
  EXPECT_THAT(l.diagnostics, IsEmpty());
  ASSERT_EQ(l.directives.size(), 9u);
  const auto& open = std::get<RawOpen>(l.directives[0].content);
  EXPECT_THAT(open.currencies, ElementsAre("USD", "EUR"));
  EXPECT_EQ(l.directives[0].metadata,
            (Metadata{{"ccy", "EUR"}, {"limit", "1000.50"}, {"note", "main \"cash\""}}));
  const auto& t1 = std::get<RawTransaction>(l.directives[1].content);
  EXPECT_EQ(t1.description, "Milk");
  EXPECT_EQ(t1.postings[0].amount->value.to_string(), "20");
  EXPECT_FALSE(t1.postings[1].amount);
  EXPECT_EQ(l.directives[1].line, 5u);
  const auto& t2 = std::get<RawTransaction>(l.directives[2].content);
  EXPECT_EQ(t2.description, "Milk");
  EXPECT_TRUE(t2.postings[0].has_cost_or_price);
  EXPECT_EQ(std::get<RawTransaction>(l.directives[3].content).description, "");
  const auto& bal = std::get<RawBalance>(l.directives[4].content);
  EXPECT_EQ(bal.amount.to_string(), "10.00");
  EXPECT_EQ(bal.tolerance->to_string(), "0.5");
  EXPECT_EQ(std::get<RawPad>(l.directives[5].content).source_account, "Equity:Opening-Balances");
  EXPECT_TRUE(std::holds_alternative<RawUnsupported>(l.directives[6].content));
  EXPECT_TRUE(std::holds_alternative<RawUnsupported>(l.directives[7].content));
  EXPECT_EQ(l.directives[8].line, 16u);
}

TEST_F(Loading, AmountThatCannotBeHeldEndsTheFileAtItsLine) {
  write("main.bean",
        "2024-01-01 open Assets:Cash\n"
        "2024-01-02 * \"x\"\n  Assets:Cash 1 / 3 USD\n  Assets:Cash\n"
        "2024-01-03 open Assets:Later\n");
  LoadedSyntax l = load_ok();
  EXPECT_EQ(l.directives.size(), 1u);
  EXPECT_THAT(describe(l.diagnostics),
              ElementsAre("parse_error@main.bean:2 division is not exact in '1 / 3'"));
}

TEST_F(Loading, DeepIncludeChainIsCutOffNotFollowedToTheEnd) {
  write("main.bean", "include \"f0.bean\"\n");
  for (int i = 0; i < 300; ++i) {
    // Named first: a literal prepended to a temporary ("f" + std::to_string(i)) draws a false
    // -Wrestrict warning from GCC 12's optimiser.
    const std::string self = std::to_string(i), next = std::to_string(i + 1);
    write("f" + self + ".bean", "include \"f" + next + ".bean\"\n");
  }
  LoadedSyntax l = load_ok();
  EXPECT_EQ(l.files.size(), 201u);
  EXPECT_THAT(describe(l.diagnostics),
              ElementsAre("include_not_found@f199.bean include nested too deeply: f200.bean"));
}

TEST_F(Loading, EmptyFileHasNoDirectives) {
  write("main.bean", "");
  LoadedSyntax l = load_ok();
  EXPECT_THAT(l.directives, IsEmpty());
  EXPECT_THAT(l.diagnostics, IsEmpty());
}

TEST_F(Loading, FullSyntaxJournalLoadsWithoutParseError) {
  write("main.bean", testing_samples::kFullSyntaxJournal);
  write("accounts.bean", "2020-01-01 open Assets:Savings USD\n");
  LoadedSyntax l = load_ok();
  EXPECT_THAT(l.diagnostics, IsEmpty());
  int tx = 0;
  int unsupported = 0;
  for (const auto& d : l.directives) {
    tx += std::holds_alternative<RawTransaction>(d.content);
    unsupported += std::holds_alternative<RawUnsupported>(d.content);
  }
  EXPECT_EQ(tx, testing_samples::kFullSyntaxTransactions);
  EXPECT_EQ(unsupported, 8);  // 2 commodities, note, document, event, price, query, custom
}

// The same folder as a store that does not read in parallel, so that a load reads each file when
// its turn comes.
class InOrderStore final : public store::Store {
 public:
  explicit InOrderStore(std::shared_ptr<store::Store> inner) : inner_(std::move(inner)) {}
  using Path = std::filesystem::path;
  template <class T>
  using R = Result<T, IoError>;
  const Path& root() const override { return inner_->root(); }
  R<std::string> read(const Path& p) const override { return inner_->read(p); }
  R<store::StatedBytes> read_stat(const Path& p) const override { return inner_->read_stat(p); }
  R<void> write(const Path& p, std::string_view b) const override { return inner_->write(p, b); }
  R<void> remove_file(const Path& p) const override { return inner_->remove_file(p); }
  R<void> remove_dir_all(const Path& p) const override { return inner_->remove_dir_all(p); }
  R<void> rename(const Path& a, const Path& b) const override { return inner_->rename(a, b); }
  R<void> create_dir_all(const Path& p) const override { return inner_->create_dir_all(p); }
  R<std::vector<std::string>> read_dir(const Path& p) const override { return inner_->read_dir(p); }
  R<store::FileStat> stat(const Path& p) const override { return inner_->stat(p); }
  R<void> ensure_allowed(const Path& p) const override { return inner_->ensure_allowed(p); }
  R<void> write_atomic(const Path& p, std::string_view b) const override {
    return inner_->write_atomic(p, b);
  }

 private:
  std::shared_ptr<store::Store> inner_;
};

// Everything a load gives, as text, directives included, to compare two loads.
std::vector<std::string> everything(const LoadedSyntax& l) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < l.files.size(); ++i) {
    out.push_back("file " + l.files[i].string() + " " +
                  (l.versions[i] ? std::to_string(l.versions[i]->size) + "/" +
                                       std::to_string(l.versions[i]->hash)
                                 : "-") +
                  (i < l.open_end.size() && l.open_end[i] ? " open end" : ""));
  }
  for (const auto& d : l.diagnostics) {
    out.push_back("diagnostic " + std::string(d.code.to_string()) + " " +
                  (d.file ? d.file->string() : "-") + ":" +
                  (d.line ? std::to_string(*d.line) : "-") + " " + d.message);
  }
  for (const auto& d : l.directives) {
    std::string text = "directive " + std::to_string(d.file) + ":" + std::to_string(d.line) + " " +
                       d.date.to_string() + " " + std::to_string(d.content.index());
    if (const auto* t = std::get_if<RawTransaction>(&d.content)) {
      text += " " + std::string(t->description);
      for (const auto& p : t->postings) {
        text += " | " + std::string(p.account);
        if (p.amount)
          text += " " + p.amount->value.to_string() + " " + std::string(p.amount->currency);
      }
    } else if (const auto* o = std::get_if<RawOpen>(&d.content)) {
      text += " " + std::string(o->account);
      for (const auto& [k, v] : d.metadata) text += " " + k + "=" + v;
    }
    out.push_back(text);
  }
  return out;
}

TEST_F(Loading, ReadingFilesInParallelGivesTheLoadOfReadingThemInOrder) {
  // Files large enough (comment lines mostly) for the load to read them on several threads, with
  // every kind of trouble among them: nested, repeated and cyclic includes, an include that
  // names nothing, a wildcard, a file that is not UTF-8, a syntax error and an amount that cannot
  // be held, each ending its file with an include after it that is never followed.
  const std::string line = "; a comment line that only takes room in the file\n";
  std::string padding;
  for (int i = 0; i < 40000; ++i) padding += line;
  auto journal = [&](int n, const std::string& extra) {
    std::string text = padding.substr(0, line.size() * (40000 / (1 + n % 3)));
    for (int day = 1; day <= 28; ++day) {
      text += "2024-02-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + " * \"p" +
              std::to_string(n) + "\" \"d" + std::to_string(day) + "\"\n  Assets:F" +
              std::to_string(n) + " " + std::to_string(day) + ".50 USD\n  Income:Pay\n";
    }
    return "2024-01-01 open Assets:F" + std::to_string(n) + " USD\n  n: " + std::to_string(n) +
           "\n" + text + extra;
  };
  write("main.bean", "include \"books/*.bean\"\ninclude \"missing.bean\"\n" + journal(0, "") +
                         "include \"late.bean\"\n");
  for (int n = 1; n <= 9; ++n) {
    std::string extra;
    if (n == 2) extra = "include \"../nested/deep.bean\"\ninclude \"../main.bean\"\n";
    if (n == 4) extra = "2024-03-01 oops\ninclude \"../never.bean\"\n";
    if (n == 6) extra = "2024-03-01 * \"x\"\n  Assets:F6 1 / 3 USD\n  Income:Pay\n";
    write("books/b" + std::to_string(n) + ".bean", journal(n, extra));
  }
  write("nested/deep.bean", journal(10, "include \"../books/b1.bean\"\n"));
  write("books/bad.bean", journal(11, "2024-03-02 open Assets:Caf\xe9\n"));
  write("late.bean", journal(12, ""));
  write("never.bean", journal(13, ""));

  auto in_order = std::make_shared<InOrderStore>(store());
  auto expected = load(*in_order);
  ASSERT_TRUE(expected);
  auto lines = everything(*expected);
  ASSERT_GT(lines.size(), 300u);
  for (int round = 0; round < 3; ++round) {
    auto parallel = load(*store());
    ASSERT_TRUE(parallel);
    EXPECT_EQ(everything(*parallel), lines);
  }

  // The reading threads are the process's helpers. With all of them busy, or all but two, what no
  // helper reads is read by the loader itself.
  for (std::size_t free : {std::size_t{0}, std::size_t{2}}) {
    struct Gate {
      std::mutex mutex;
      std::condition_variable opened_cv;
      bool opened = false;
    } gate;
    auto hold = [](void* g) {
      auto& gate = *static_cast<Gate*>(g);
      std::unique_lock lock(gate.mutex);
      gate.opened_cv.wait(lock, [&] { return gate.opened; });
    };
    HelperGroup busy;
    for (std::size_t held = 0; held + free < helper_thread_limit() && busy.start(hold, &gate);)
      ++held;
    auto crowded = load(*store());
    {
      std::lock_guard lock(gate.mutex);
      gate.opened = true;
    }
    gate.opened_cv.notify_all();
    busy.wait();
    ASSERT_TRUE(crowded);
    EXPECT_EQ(everything(*crowded), lines);
  }

  // With a parse cache: a first load fills it, a second one replays the files that stayed and
  // reads the one that changed.
  struct Collect final : DirectiveSink {
    std::vector<RawDirective> list;
    void file(const std::filesystem::path&) override {}
    void directive(RawDirective&& d) override { list.push_back(std::move(d)); }
  };
  ParseCache cache;
  auto cached_load = [&](const store::Store& s) {
    Collect sink;
    auto l = load_into(s, sink, &cache);
    if (l) l->directives = std::move(sink.list);
    return l;
  };
  auto first = cached_load(*store());
  ASSERT_TRUE(first);
  EXPECT_EQ(everything(*first), lines);
  write("books/b3.bean", journal(3, "2024-03-03 open Assets:New\n"));
  auto second = cached_load(*store());
  auto fresh = load(*in_order);
  ASSERT_TRUE(second && fresh);
  EXPECT_EQ(everything(*second), everything(*fresh));
  EXPECT_NE(everything(*fresh), lines);
}

// Large files are cut into pieces that several threads read at once. Whatever the cuts fall on,
// the load is the one of reading each file from start to end: files small enough to be cut at
// many places, each with one kind of trouble near or across the cuts.
TEST_F(Loading, ReadingFilesInPiecesGivesTheLoadOfReadingThemWhole) {
  // Dated lines with indented lines below, to be cut between.
  auto entries = [](int from, int count, const std::string& eol = "\n") {
    std::string text;
    for (int n = from; n < from + count; ++n) {
      const std::string day = std::to_string(10 + n % 18);
      text += "2024-03-" + day + " * \"e" + std::to_string(n) + "\" #t/" + std::to_string(n) + eol +
              "  k: " + std::to_string(n) + ".5" + eol + "  Assets:Cash  " + std::to_string(n) +
              ".25 USD" + eol + "  Income:Pay" + eol;
      if (n % 7 == 0) text += "2024-03-" + day + " open Assets:A" + std::to_string(n) + eol;
      if (n % 11 == 0)
        text += "; a comment" + eol + "2024-03-" + day + " note Assets:Cash \"x\"" + eol;
    }
    return text;
  };
  const std::vector<std::pair<std::string, std::string>> files = {
      // Metadata pushed across several cuts (an escaped value among it), then popped.
      {"pushed.bean", entries(0, 30) + "pushtag #trip\npushmeta trip: \"a \\\"b\\\" c\"\n" +
                          "pushmeta n: 2\n" + entries(30, 40) + "popmeta n:\npoptag #trip\n" +
                          entries(70, 30) + "popmeta trip:\n" + entries(100, 20)},
      // Metadata still pushed at the end of the file.
      {"open_end.bean", entries(0, 40) + "pushmeta left: \"x\"\n" + entries(40, 20)},
      // An option and include lines in the middle.
      {"includes.bean", entries(0, 30) + "option \"title\" \"x\"\ninclude \"small.bean\"\n" +
                            entries(30, 30) + "include \"small.bean\"\ninclude \"none.bean\"\n" +
                            entries(60, 30)},
      // A syntax error in a later piece, and an include after it that is never followed.
      {"late_error.bean",
       entries(0, 60) + "2024-04-01 oops\ninclude \"small.bean\"\n" + entries(60, 20)},
      // An amount that cannot be held exactly, in a later piece.
      {"inexact.bean", entries(0, 60) +
                           "2024-04-02 * \"x\"\n  Assets:Cash 1 / 3 USD\n  Income:Pay\n" +
                           entries(60, 20)},
      // Strings over several lines whose inner lines look like dated lines: a cut may fall there.
      {"strings.bean", entries(0, 20) + "2024-04-03 * \"multi\n2024-04-04 * not a line\n" +
                           "2024-04-05 open Assets:Not\"\n  Assets:Cash 1 USD\n  Income:Pay\n" +
                           entries(20, 30) + "2024-04-06 note Assets:Cash \"\n2024-05-01 x\n\"\n" +
                           entries(50, 30)},
      // Line ends of two bytes, and a byte order mark.
      {"crlf.bean", entries(0, 60, "\r\n")},
      {"bom.bean", "\xEF\xBB\xBF" + entries(0, 60)},
      // Not UTF-8 far into the file: the whole file is refused.
      {"latin1.bean", entries(0, 50) + "2024-04-07 open Assets:Caf\xe9\n" + entries(50, 10)},
      // No line end at the end.
      {"no_end.bean", entries(0, 50) + "2024-04-08 open Assets:Last"},
  };
  std::string main_text = "2024-01-01 open Assets:Cash USD\n2024-01-01 open Income:Pay\n";
  for (const auto& [name, text] : files) {
    write(name, text);
    main_text += "include \"" + name + "\"\n";
  }
  write("small.bean", "2024-02-01 open Assets:Small\n");
  write("main.bean", main_text);

  auto expected = load(*std::make_shared<InOrderStore>(store()));
  ASSERT_TRUE(expected);
  const auto lines = everything(*expected);
  ASSERT_GT(lines.size(), 500u);
  struct Collect final : DirectiveSink {
    std::vector<RawDirective> list;
    void file(const std::filesystem::path&) override {}
    void directive(RawDirective&& d) override { list.push_back(std::move(d)); }
  };
  for (std::uint64_t piece_bytes : {40u, 97u, 300u, 1000u}) {
    SCOPED_TRACE(piece_bytes);
    std::atomic<std::size_t> pieces{0};
    ReadingPlan plan;
    plan.piece_bytes = piece_bytes;
    plan.pieces = &pieces;
    // Hashed on a helper while the tag names are rewritten: the version is still that of the
    // bytes as read.
    plan.hash_aside_bytes = 1;
    Collect sink;
    auto in_pieces = load_into(*store(), sink, nullptr, plan);
    ASSERT_TRUE(in_pieces);
    in_pieces->directives = std::move(sink.list);
    EXPECT_EQ(everything(*in_pieces), lines);
    EXPECT_GT(pieces.load(), 20u);
  }
}

// A piece of a large file that does not end cleanly costs no more than reading the file in
// order: the reading threads do not read the rest of the file in vain, nor is what they read held
// until the file ends. Counted as the bytes of journal text the reader goes through on every
// thread, against a load that reads every file in order. The trouble is early in the file, where
// it costs most: metadata pushed on its first line and popped on its last, a string across the
// first cut, a syntax error on the fifth line.
TEST_F(Loading, AFileReadInPiecesThatDoesNotEndCleanlyIsReadNoMoreThanInOrder) {
  auto entries = [](int from, int count) {
    std::string text;
    for (int n = from; n < from + count; ++n) {
      const std::string day = std::to_string(10 + n % 18);
      text += "2024-03-" + day + " * \"e" + std::to_string(n) + "\"\n  Assets:Cash  " +
              std::to_string(n) + ".25 USD\n  Income:Pay\n";
      if (n % 50 == 0) text += "2024-03-" + day + " open Assets:A" + std::to_string(n) + "\n";
    }
    return text;
  };
  std::string inside;  // the lines of a string, each like a dated line that a cut may fall on
  for (int n = 0; n < 5000; ++n) inside += "2024-04-" + std::to_string(10 + n % 18) + " inside\n";
  // Pieces of 100 kB in files of a few megabytes: enough text for the reading threads to start.
  constexpr std::uint64_t kPiece = 100000;
  const struct {
    const char* name;
    std::string text;
    std::uint64_t more;  // the bytes read beyond those of reading in order, at most
    bool error;
  } cases[] = {
      {"pushed", "pushmeta trip: \"far\"\n" + entries(0, 60000) + "popmeta trip:\n", 0, false},
      {"string",
       entries(0, 60) + "2024-04-01 * \"long\n" + inside + "\"\n  Assets:Cash 1 USD\n" +
           "  Income:Pay\n" + entries(60, 60000),
       2 * kPiece, false},
      {"typo", entries(0, 1) + "2024-04-02 oops\n" + entries(1, 60000), 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("main.bean", "2024-01-01 open Assets:Cash USD\ninclude \"big.bean\"\n");
    write("big.bean", c.text);
    ASSERT_GT(c.text.size(), 30 * kPiece);
    std::atomic<std::uint64_t> in_order{0};
    ReadingPlan whole;
    whole.parsed = &in_order;
    struct Collect final : DirectiveSink {
      std::vector<RawDirective> list;
      void file(const std::filesystem::path&) override {}
      void directive(RawDirective&& d) override { list.push_back(std::move(d)); }
    };
    Collect first;
    auto expected = load_into(*std::make_shared<InOrderStore>(store()), first, nullptr, whole);
    ASSERT_TRUE(expected);
    expected->directives = std::move(first.list);
    EXPECT_EQ(expected->diagnostics.size(), c.error ? 1u : 0u);

    std::atomic<std::size_t> pieces{0};
    std::atomic<std::uint64_t> in_pieces{0};
    ReadingPlan cut;
    cut.piece_bytes = kPiece;
    cut.pieces = &pieces;
    cut.parsed = &in_pieces;
    // Read as a large ledger is: texts and postings in huge blocks, lists from the load's own.
    cut.large_load_bytes = 1;
    Collect second;
    auto read = load_into(*store(), second, nullptr, cut);
    ASSERT_TRUE(read);
    read->directives = std::move(second.list);
    EXPECT_EQ(everything(*read), everything(*expected));
    // The early syntax error ends the file before any piece is offered; the string is read again
    // with the piece after the cut, and the rest is offered then.
    EXPECT_EQ(pieces.load() > 0, !c.error);
    EXPECT_LE(in_pieces.load(), (c.error ? 3 : 1) * in_order.load() + c.more)
        << in_order.load() << " in order";
    EXPECT_GE(in_pieces.load(), in_order.load());
  }
}

// A posting's flag shares its bytes with the room its amount leaves unused: setting, clearing or
// copying the amount leaves the flag as it was, and the flag leaves the amount.
TEST(Postings, TheCostFlagAndTheAmountKeepEachOther) {
  std::vector<RawPosting> postings(3, RawPosting{"Assets:Cash", std::nullopt, true});
  postings[0].amount = RawAmount{Decimal::from_i64(5), "USD"};
  postings[1].amount.reset();
  const RawPosting other{"Income:Pay", RawAmount{Decimal::from_i64(-7), "EUR"}, false};
  postings[2].amount = other.amount;
  for (const RawPosting& p : postings) EXPECT_TRUE(p.has_cost_or_price);
  postings[0].has_cost_or_price = false;
  EXPECT_EQ(postings[0].amount, PostingAmount(RawAmount{Decimal::from_i64(5), "USD"}));
  EXPECT_FALSE(postings[1].amount.has_value());
  EXPECT_EQ(postings[2].amount->value, Decimal::from_i64(-7));
  EXPECT_EQ(postings[2].amount->currency, "EUR");
}

TEST(TagNames, SlashInTagBecomesDashOutsideQuotesAndComments) {
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"2024-01-01 * \"x\" #trip/2024\n", "2024-01-01 * \"x\" #trip-2024\n"},
      {"2024-01-01 * \"a/b #c/d\" #旅行/二〇二四 ; #e/f\n",
       "2024-01-01 * \"a/b #c/d\" #旅行-二〇二四 ; #e/f\n"},
      {"#a/b\"#c/d\"\n#e/f", "#a-b\"#c/d\"\n#e-f"},
      {"\"multi\nline #x/y\" #p/q", "\"multi\nline #x/y\" #p-q"},
      {"#a/b/c d/e", "#a-b-c d/e"},
      // Strings as the reader reads them: an escaped quote ends none, and a quote on a comment
      // or heading line opens none.
      {"2024-01-01 * \"say \\\"hi\\\\\" #t/x\n", "2024-01-01 * \"say \\\"hi\\\\\" #t-x\n"},
      {"* Notes \"draft\n2024-01-01 * \"a #b/c\" #d/e\n",
       "* Notes \"draft\n2024-01-01 * \"a #b/c\" #d-e\n"},
      {"% \"x\n#g/h \"#i/j\n\"s\n* t\" #k/l", "% \"x\n#g-h \"#i/j\n\"s\n* t\" #k-l"},
      {"\xEF\xBB\xBF* \"x\n#m/n", "\xEF\xBB\xBF* \"x\n#m-n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string t = c.in;
    EXPECT_FALSE(rewrite_tag_names(t));
    EXPECT_EQ(t, c.out);
  }
  // Whether the text ends inside a string.
  for (const auto& [text, open] : std::vector<std::pair<std::string, bool>>{
           {"a \"b\n", true}, {"a \"b\\\"\n", true}, {"; \"b\n", false}, {"\"a\" \"\"", false}}) {
    std::string t = text;
    EXPECT_EQ(rewrite_tag_names(t), open) << text;
  }
  // Markers at every place of a long line, across any block boundary the scan may use.
  for (std::size_t pad = 0; pad < 40; ++pad) {
    SCOPED_TRACE(pad);
    const std::string lead(pad, 'x');
    std::string t = "y " + lead + "#a/b \"#c/d\" " + lead + "#e/f ; #g/h\n" + lead + "#i/j";
    rewrite_tag_names(t);
    EXPECT_EQ(t, "y " + lead + "#a-b \"#c/d\" " + lead + "#e-f ; #g/h\n" + lead + "#i-j");
  }
}

// Random texts of the characters that matter, against a plain model of what the reader takes for
// strings, comments and heading lines.
TEST(TagNames, AgreeWithTheReadersStringsCommentsAndHeadings) {
  const std::string alphabet = "\"\";;##**\\\\\n\n\na/ %:";
  std::mt19937 rng(3);
  for (int round = 0; round < 20000; ++round) {
    std::string in;
    for (int i = 0, n = std::uniform_int_distribution<int>(0, 14)(rng); i < n; ++i)
      in += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
    enum Kind { Text, String, Comment };
    std::vector<Kind> kind(in.size(), Text);
    std::string want = in;
    bool in_string = false;
    bool line_start = true;
    for (std::size_t i = 0; i < in.size(); ++i) {
      const char c = in[i];
      if (in_string) {
        kind[i] = String;
        if (c == '\\' && i + 1 < in.size()) {
          kind[++i] = String;
        } else if (c == '"') {
          in_string = false;
        }
        continue;
      }
      const bool heading = line_start && std::string(";*#:!&?%").find(c) != std::string::npos;
      line_start = c == '\n';
      if (heading || c == ';') {
        while (i < in.size() && in[i] != '\n') kind[i++] = Comment;
        line_start = true;
      } else if (c == '"') {
        in_string = true;
        kind[i] = String;
      } else if (c == '#') {
        std::size_t j = i + 1;
        for (; j < in.size() && (std::isalnum(static_cast<unsigned char>(in[j])) || in[j] == '-' ||
                                 in[j] == '_' || in[j] == '/');
             ++j)
          if (in[j] == '/') want[j] = '-';
        i = j - 1;
      }
    }
    std::string got = in;
    const bool open = rewrite_tag_names(got);
    // What a comment holds is never read.
    for (std::size_t i = 0; i < in.size(); ++i)
      if (kind[i] == Comment) got[i] = want[i] = '.';
    if (open != in_string || (!in_string && got != want)) {
      ADD_FAILURE() << "text [" << in << "] gave [" << got << "] open " << open;
      return;
    }
  }
}

TEST(WildcardMatch, Cases) {
  struct {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.bean", "a.bean", true},
      {"*.bean", ".bean", true},
      {"*.bean", "a.bean.bak", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"A*", "a", false},
      {"*a*b*c", "xaybzc", true},
      {"*a*b*c", "xaybz", false},
      {"**", "abc", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.name);
    EXPECT_EQ(wildcard_match(c.pattern, c.name), c.match);
  }
}

TEST(WildcardMatch, ManyStarsStayFast) {
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "*a";
  pattern += "b";
  std::string name(4000, 'a');
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wildcard_match(pattern, name));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(Utf8, Validation) {
  EXPECT_TRUE(is_valid_utf8("plain ascii text that is long enough for chunks"));
  EXPECT_TRUE(is_valid_utf8("中文 €"));
  EXPECT_FALSE(is_valid_utf8("\xc0\x80"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("abc\xe4\xb8"));       // truncated
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
}

}  // namespace
}  // namespace ledger_core::engine::syntax
