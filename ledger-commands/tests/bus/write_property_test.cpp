// Random sequences of valid and invalid write requests on a small ledger. After every step the
// ledger must read without a syntax error, a refused request must leave every file as it was,
// and the balances must be those that the accepted requests add up to.
//
// TARNWICK_PROPERTY_STEPS sets the number of steps (default 40) and TARNWICK_PROPERTY_SEED the
// seed (default fixed), so a longer run by hand is e.g.
//   TARNWICK_PROPERTY_STEPS=2000 build/ledger-commands/ledger_commands_tests
//   --gtest_filter='WriteProperty*'

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "ledger_core/decimal.h"

namespace ledger_commands::bus {
namespace {

using ledger_core::Decimal;
using nlohmann::json;
using testing::BusTest;
using testing::outcome;

unsigned long env_or(const char* name, unsigned long fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  return std::strtoul(text, nullptr, 10);
}

Decimal dec(const std::string& text) {
  auto d = Decimal::parse(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d ? *d : Decimal{};
}

// What the reader reads back as a currency, stated on its own here: a capital letter, then
// capitals, digits, "'", ".", "_" or "-", ending in a capital or a digit.
bool reads_back(const std::string& c) {
  auto upper = [](char ch) { return ch >= 'A' && ch <= 'Z'; };
  auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  if (c.empty() || !upper(c.front())) return false;
  for (char ch : c) {
    if (!upper(ch) && !digit(ch) && ch != '\'' && ch != '.' && ch != '_' && ch != '-') return false;
  }
  return upper(c.back()) || digit(c.back());
}

bool exists(int year, int month, int day) {
  static const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int length = month == 2 && leap ? 29 : lengths[month - 1];
  return day >= 1 && day <= length;
}

struct Day {
  std::string text;
  bool valid = true;
};

class Generator {
 public:
  explicit Generator(unsigned long seed) : rng_(seed) {}

  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // Month ends and leap days weigh heavily; a third of them do not exist.
  Day day() {
    const int year = below(2) == 0 ? 2023 : 2024;
    const int month = 1 + below(12);
    static const int days[] = {1, 15, 28, 29, 30, 31};
    const int d = days[below(6)];
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, d);
    return {text, exists(year, month, d)};
  }

  // Calibration days are month ends (year ends and leap days among them), the day after a
  // month end that does not exist, or the last day a date can have. A calibration's pad stands on
  // its day and its assertion on the first of the next month, so no pad of one calibration ever
  // shares its date with the assertion of another.
  Day calibration_day() {
    if (below(8) == 0) return {"9999-12-31", false};
    const int year = below(2) == 0 ? 2023 : 2024;
    int month = 1 + below(12);
    int last = 28;
    while (exists(year, month, last + 1)) ++last;
    const bool invalid = below(4) == 0;
    static const int short_months[] = {2, 4, 6, 9, 11};
    if (invalid && last == 31) month = short_months[below(5)];
    if (invalid) {
      last = 28;
      while (exists(year, month, last + 1)) ++last;
      ++last;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, last);
    return {text, !invalid};
  }

  // Mostly two plain codes; else a short code built from the currency characters, with a small
  // letter or a digit first now and then.
  std::string currency() {
    if (below(3) != 0) return below(2) == 0 ? "USD" : "CNY";
    static const std::string first = "ABZZa1";
    static const std::string rest = "AZ09'._-";
    std::string c(1, first[below(static_cast<int>(first.size()))]);
    const int more = below(4);
    for (int i = 0; i < more; ++i) c += rest[below(static_cast<int>(rest.size()))];
    return c;
  }

  // A two-decimal amount between -999.99 and 999.99.
  std::string amount() {
    const int cents = below(199999) - 99999;
    const int magnitude = cents < 0 ? -cents : cents;
    char text[32];
    std::snprintf(text, sizeof text, "%s%d.%02d", cents < 0 ? "-" : "", magnitude / 100,
                  magnitude % 100);
    return text;
  }

 private:
  std::mt19937_64 rng_;
};

class WriteProperty : public BusTest {
 protected:
  void write_ledger() {
    write("main.bean", "include \"accounts/*.bean\"\ninclude \"transfers.bean\"\n");
    write("transfers.bean", "");
    const std::map<std::string, std::string> accounts = {
        {"adjustments", "Equity:Adjustments"},
        {"opening-balances", "Equity:Opening-Balances"},
        {"cash", "Assets:Cash"},
        {"card", "Liabilities:Card"},
        {"food", "Expenses:Food"},
        {"salary", "Income:Salary"},
        {"bank", "Assets:Bank"}};
    for (const auto& [file, account] : accounts) {
      write("accounts/" + file + ".bean", "2023-01-01 open " + account + "\n");
    }
  }

  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
      const auto rel = std::filesystem::relative(e.path(), root_).string();
      if (rel.rfind(".ledger", 0) == 0 || !e.is_regular_file()) continue;
      out[rel] = read(rel);
    }
    return out;
  }

  Decimal balance(const std::string& account, const std::string& as_of,
                  const std::string& currency) {
    auto r = run("core.balance", {{"account", account}, {"asOf", as_of}, {"currency", currency}});
    EXPECT_TRUE(r.ok) << account << " " << currency << ": " << outcome(r);
    return r.ok ? dec((*r.data)["value"].get<std::string>()) : Decimal{};
  }
};

TEST_F(WriteProperty, RandomWritesKeepTheLedgerReadableAndItsBalancesRight) {
  const unsigned long seed = env_or("TARNWICK_PROPERTY_SEED", 20241214);
  const unsigned long steps = env_or("TARNWICK_PROPERTY_STEPS", 40);
  SCOPED_TRACE("seed " + std::to_string(seed));
  Generator gen(seed);

  write_ledger();
  ASSERT_EQ(outcome(load()), "ok");
  const std::vector<std::string> entry_accounts = {"Assets:Cash", "Liabilities:Card",
                                                   "Expenses:Food", "Income:Salary"};
  // Balance per account and currency that the accepted entries add up to.
  std::map<std::string, std::map<std::string, Decimal>> expected;
  // The real amount of the last accepted calibration per day.
  std::map<std::string, Decimal> calibrations;

  for (unsigned long step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const auto before = files();
    std::string what;
    bool should_pass = true;
    CommandResponse response;
    const int kind = gen.below(7);
    if (kind < 4) {
      const Day date = gen.day();
      const std::string currency = gen.currency();
      const std::string value = gen.amount();
      const std::string& account = entry_accounts[gen.below(4)];
      const std::string& counter = entry_accounts[gen.below(4)];
      what = "entry " + account + " " + value + " " + currency + " " + date.text + " " + counter;
      should_pass = date.valid && reads_back(currency);
      response = run("core.add_entry", {{"account", account},
                                        {"description", "step " + std::to_string(step)},
                                        {"amount", {{"value", value}, {"currency", currency}}},
                                        {"date", date.text},
                                        {"counterAccount", counter},
                                        {"tags", json::array()}});
      if (response.ok) {
        auto& to = expected[account][currency];
        to = *to.checked_add(dec(value));
        auto& from = expected[counter][currency];
        from = *from.checked_sub(dec(value));
      }
    } else if (kind < 6) {
      const Day day = gen.calibration_day();
      // One currency that reads back, besides the ones that do not: a pad fills one assertion,
      // so assertions of several currencies on one day cannot all be padded.
      std::string currency = gen.currency();
      if (reads_back(currency)) currency = "USD";
      const std::string real = gen.amount();
      json splits = json::array();
      if (gen.below(2) == 0) {
        splits.push_back(
            {{"description", "fix"}, {"amount", nullptr}, {"counterAccount", nullptr}});
      }
      what = "calibrate " + real + " " + currency + " on " + day.text + " splits " + splits.dump();
      should_pass = day.valid && reads_back(currency);
      response = run("core.calibrate", {{"account", "Assets:Bank"},
                                        {"day", day.text},
                                        {"real", {{"value", real}, {"currency", currency}}},
                                        {"splits", splits},
                                        {"padRemainder", false}});
      if (response.ok) calibrations[day.text] = dec(real);
    } else {
      // A pad written by hand, with metadata, in front of whatever the bank file holds.
      // Not on the first of a month, where calibrations put their assertions: a pad on the day
      // of an assertion fills it only after that day's balance is taken.
      Day date = gen.day();
      while (!date.valid || date.text.substr(8) == "01") date = gen.day();
      what = "hand pad on " + date.text;
      auto file = run("core.file_read", {{"path", "accounts/bank.bean"}});
      ASSERT_TRUE(file.ok) << outcome(file);
      const std::string text = date.text +
                               " pad Assets:Bank Equity:Adjustments\n  note: \"by hand\"\n\n" +
                               (*file.data)["text"].get<std::string>();
      response = run("core.file_write", {{"path", "accounts/bank.bean"},
                                         {"text", text},
                                         {"expectedFingerprint", (*file.data)["fingerprint"]}});
    }
    SCOPED_TRACE(what);
    ASSERT_EQ(response.ok, should_pass) << outcome(response);
    if (!response.ok) {
      EXPECT_EQ(response.error->code, "invalid_argument");
      ASSERT_EQ(files(), before);
    }

    // The ledger reads from disk without a syntax error.
    auto loaded = load();
    ASSERT_TRUE(loaded.ok) << outcome(loaded);
    for (const auto& d : loaded.diagnostics) {
      ASSERT_NE(d.code, "parse_error")
          << d.message << " in " << d.file.value_or("?") << ":" << d.line.value_or(0);
    }

    for (const auto& [account, by_currency] : expected) {
      for (const auto& [currency, value] : by_currency) {
        EXPECT_EQ(balance(account, "9999-12-31", currency), value) << account << " " << currency;
      }
    }
    // Every assertion the calibrations wrote holds: the finishing pass pads what a later
    // calibration put out of balance.
    for (const auto& [day, real] : calibrations) {
      const Decimal got = balance("Assets:Bank", day, "USD");
      EXPECT_TRUE(got.checked_sub(real)->abs() <= dec("0.01"))
          << day << ": " << got.to_string() << " != " << real.to_string();
    }
    // The bank's money came from adjustments and went nowhere else.
    if (!calibrations.empty()) {
      const Decimal bank = balance("Assets:Bank", "9999-12-31", "USD");
      const Decimal adjustments = balance("Equity:Adjustments", "9999-12-31", "USD");
      EXPECT_TRUE(bank.checked_add(adjustments)->is_zero())
          << bank.to_string() << " " << adjustments.to_string();
    }
    if (::testing::Test::HasFailure()) {
      std::cerr << read("accounts/bank.bean");
      break;
    }
  }
}

}  // namespace
}  // namespace ledger_commands::bus
