// The full answers of the read commands on generated ledgers of both kinds, compared byte for
// byte with answers recorded earlier. Any change in what the bus answers shows up here; set
// TARNWICK_RECORD_ANSWERS=1 to write the recorded files anew after a deliberate change.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "ledger_commands/bus.h"
#include "ledger_commands/context.h"
#include "ledger_core/hash.h"
#include "ledger_core/json/record.h"
#include "ledger_generator.h"
#include "realistic_ledger.h"
#include "tarnwick_testing/files.h"

namespace {

namespace fs = std::filesystem;
using ledger_commands::bus::CommandBus;
using ledger_commands::context::CommandContext;

using TempFolder = tarnwick::testing::TempDir;

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// One request and its answer per block; the ledger's folder is written as "<root>" so that the
// record does not depend on where the ledger was generated.
class Transcript {
 public:
  Transcript(CommandBus& bus, const fs::path& root) : bus_(bus), root_(root.string()) {}

  nlohmann::json run(const std::string& id, nlohmann::json input) {
    std::string request = id + " " + replace_all(input.dump(), root_, "<root>");
    // The answer written straight as text must be the text of the answer as a value.
    auto response = bus_.execute(id, input, CommandContext::ui());
    std::string answer = bus_.execute_text(id, std::move(input), CommandContext::ui());
    EXPECT_EQ(answer, ledger_core::json::to_text(response)) << request;
    text_ += "> " + request + "\n" + replace_all(answer, root_, "<root>") + "\n";
    return response.ok && response.data ? *response.data : nlohmann::json();
  }
  const std::string& text() const { return text_; }

 private:
  CommandBus& bus_;
  std::string root_;
  std::string text_;
};

// Loads the ledger and asks for its accounts, its diagnostics, and the entries of every account
// (from the start and from a date in the middle of the ledger); of the first `accounts` ones only
// when given.
std::string answers_of(const fs::path& root, const std::string& since,
                       std::size_t accounts_asked = SIZE_MAX) {
  CommandBus bus;
  Transcript t(bus, root);
  t.run("core.load", {{"root", root.string()}});
  nlohmann::json accounts = t.run("core.accounts", nullptr);
  t.run("core.diagnostics", nullptr);
  for (const auto& row : accounts) {
    if (accounts_asked-- == 0) break;
    std::string account = row["account"].get<std::string>();
    t.run("core.entries", {{"account", account}});
    t.run("core.entries", {{"account", account}, {"since", since}});
  }
  t.run("core.entries", {{"account", "Assets:Nowhere"}});
  return t.text();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void check_against_record(const std::string& name, const std::string& answers) {
  fs::path recorded = fs::path(TARNWICK_ANSWERS_DIR) / name;
  const char* record = std::getenv("TARNWICK_RECORD_ANSWERS");
  if (record != nullptr && std::string(record) == "1") {
    std::ofstream(recorded, std::ios::binary | std::ios::trunc) << answers;
    GTEST_SKIP() << "recorded " << recorded;
  }
  ASSERT_TRUE(fs::exists(recorded)) << recorded;
  std::string expected = read_file(recorded);
  if (answers == expected) return;
  // Names the first differing request, which is far easier to read than the whole text.
  std::size_t at = 0;
  while (at < answers.size() && at < expected.size() && answers[at] == expected[at]) ++at;
  std::size_t block = expected.rfind("\n> ", at);
  std::size_t block_end = expected.find('\n', block == std::string::npos ? 0 : block + 1);
  FAIL() << "answers differ from " << recorded << " at byte " << at << ", in the request\n"
         << expected.substr(block == std::string::npos ? 0 : block + 1,
                            block_end - (block == std::string::npos ? 0 : block + 1))
         << "\nexpected: " << expected.substr(at, 200) << "\nactual:   " << answers.substr(at, 200);
}

// Ledgers big enough that their files are read side by side: the answers are recorded as their
// size and hash, the whole text being tens of megabytes.
TEST(RecordedAnswers, LargeLedgersOfBothKinds) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> write;
    std::string since;
  };
  const std::vector<Case> cases = {
      {"subset-large.txt",
       [](const fs::path& root) {
         tarnwick_bench::LedgerShape shape;
         shape.transactions = 40000;
         shape.seed = 5;
         tarnwick_bench::write_ledger(root, shape);
       },
       "2001-06-01"},
      {"realistic-large.txt",
       [](const fs::path& root) {
         tarnwick_bench::RealisticShape shape;
         shape.transactions = 40000;
         shape.seed = 9;
         tarnwick_bench::write_realistic_ledger(root, shape);
       },
       "2005-01-01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    c.write(folder.path());
    check_against_record(c.name, ledger_core::version_token(answers_of(folder.path(), c.since, 4)));
  }
}

TEST(RecordedAnswers, SubsetLedger) {
  TempFolder folder;
  tarnwick_bench::LedgerShape shape;
  shape.transactions = 300;
  shape.accounts = 12;
  shape.seed = 7;
  tarnwick_bench::write_ledger(folder.path(), shape);
  check_against_record("subset.txt", answers_of(folder.path(), "2000-01-05"));
}

TEST(RecordedAnswers, RealisticLedger) {
  TempFolder folder;
  tarnwick_bench::RealisticShape shape;
  shape.transactions = 400;
  shape.years = 2;
  shape.expense_accounts = 20;
  shape.securities = 2;
  shape.seed = 11;
  tarnwick_bench::write_realistic_ledger(folder.path(), shape);
  check_against_record("realistic.txt", answers_of(folder.path(), "1996-01-01"));
}

}  // namespace
