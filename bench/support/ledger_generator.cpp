/*
 * Builds a synthetic journal in memory, one string per account file plus one for transfers, and
 * writes the files only at the end. One of two loops runs, lean or full, both drawing from a
 * single generator seeded with shape.seed, so adding, dropping or moving a draw changes what comes
 * after it. The full loop keeps each account's sum in cents, from which its balance assertions are
 * stated.
 */
#include "ledger_generator.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace tarnwick_bench {
namespace {

// Years have twelve months of 28 days, 336 in all: n = 10079 falls on day 335 and gives
// 2000-12-28, n = 10080 gives 2001-01-01.
std::string date_of(std::uint32_t n) {
  // Dates advance through the years 2000 onwards, about 30 transactions a day.
  std::uint32_t day_index = n / 30;
  std::uint32_t year = 2000 + day_index / 336;
  std::uint32_t month = 1 + (day_index / 28) % 12;
  std::uint32_t day = 1 + day_index % 28;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", year, month, day);
  return buf;
}

// Splits the magnitude rather than the signed value, since -5 / 100 is 0 and would lose the sign:
// -5 becomes "-0.05".
std::string cents(long long v) {
  bool neg = v < 0;
  unsigned long long a = neg ? -v : v;
  std::string s =
      std::to_string(a / 100) + "." + (a % 100 < 10 ? "0" : "") + std::to_string(a % 100);
  return neg ? "-" + s : s;
}

}  // namespace

// Needs at least two accounts once there are transactions, because the second account is drawn
// with a remainder by accounts - 1.
std::uint64_t write_ledger(const std::filesystem::path& root, const LedgerShape& shape) {
  std::filesystem::create_directories(root / "accounts");
  std::mt19937 rng(shape.seed);
  static const char* kRoots[] = {"Assets", "Liabilities", "Expenses", "Income"};
  std::vector<std::string> names;
  std::vector<std::string> files;
  for (std::uint32_t i = 0; i < shape.accounts; ++i) {
    std::string leaf = "Acct" + std::to_string(i);
    names.push_back(std::string(kRoots[i % 4]) + ":Group" + std::to_string(i % 7) + ":" + leaf);
    files.push_back("accounts/acct" + std::to_string(i) + ".bean");
  }
  std::vector<std::string> text(shape.accounts);
  for (std::uint32_t i = 0; i < shape.accounts; ++i) {
    text[i] = "; " + names[i] + "\n1999-12-01 open " + names[i] + " USD\n  institution: \"Bank " +
              std::to_string(i) + "\"\n\n";
  }
  // One element past the accounts, so text[i] still belongs to account i and text.back() is the
  // equity file.
  text.push_back("1999-12-01 open Equity:Opening-Balances\n");
  std::string transfers = "; transfers between accounts\n";
  std::map<std::uint32_t, long long> balance;  // account index -> cents

  std::uint32_t assertions = 0;
  for (std::uint32_t n = 0; n < shape.transactions && shape.lean; ++n) {
    std::uint32_t from = rng() % shape.accounts;
    // Adds between 1 and accounts - 1 to the index and wraps, so the two accounts differ: with 40
    // accounts, from = 39 reaches 0 to 38.
    std::uint32_t to = (from + 1 + rng() % (shape.accounts - 1)) % shape.accounts;
    long long v = static_cast<long long>(rng() % 100000) - 50000;
    (n % 8 < 5 ? transfers : text[from]) += date_of(n) + " * \"Payee " + std::to_string(n % 100) +
                                            "\"\n  " + names[from] + "  " + cents(v) + " USD\n  " +
                                            names[to] + "\n\n";
  }
  for (std::uint32_t n = 0; n < shape.transactions && !shape.lean; ++n) {
    std::uint32_t postings = 2 + rng() % 3;
    std::uint32_t owner = rng() % shape.accounts;
    std::string& out = (n % 5 == 0) ? transfers : text[owner];
    std::string date = date_of(n);
    out += date + " * \"Payee " + std::to_string(rng() % 100) + "\" \"Purchase number " +
           std::to_string(n) + "\" #tag" + std::to_string(n % 9) + "\n";
    out += "  ref: \"R" + std::to_string(n) + "\"\n";
    long long total = 0;
    std::uint32_t account = owner;
    // The postings before the last carry a drawn amount; the last one takes -total, so the
    // transaction sums to zero.
    for (std::uint32_t p = 0; p + 1 < postings; ++p) {
      long long v = static_cast<long long>(rng() % 100000) - 50000;
      total += v;
      balance[account] += v;
      out += "  " + names[account] + "  " + cents(v) + " USD\n";
      account = (account + 1 + rng() % (shape.accounts - 1)) % shape.accounts;
    }
    // The last posting either states the amount or leaves it to inference.
    balance[account] -= total;
    if (n % 2 == 0) {
      out += "  " + names[account] + "  " + cents(-total) + " USD\n\n";
    } else {
      out += "  " + names[account] + "\n\n";
    }
    // At the end of a day, now and then, assert an account's balance on the next day, so that
    // exactly the transactions written so far count. Some assertions are preceded by a pad
    // that fills one hundred more than the journal holds.
    bool day_ends = n % 30 == 29;
    // With the default of 30 every day qualifies; 300 would give days 0, 10, 20 and so on. A value
    // of 0 turns assertions off, which also guards the division by assertion_every below.
    if (day_ends && shape.assertion_every &&
        (n / 30) % std::max<std::uint32_t>(1, shape.assertion_every / 30) == 0) {
      std::uint32_t a = rng() % shape.accounts;
      bool pad =
          shape.pad_every &&
          assertions++ % std::max<std::uint32_t>(1, shape.pad_every / shape.assertion_every) == 0;
      if (pad) {
        text[a] += date_of(n) + " pad " + names[a] + " Equity:Opening-Balances\n";
        // The pad supplies the extra 100.00, so the sum must include it before the assertion is
        // written.
        balance[a] += 10000;
      }
      text[a] += date_of(n + 30) + " balance " + names[a] + " " + cents(balance[a]) + " USD\n\n";
    }
  }
  std::uint64_t bytes = 0;
  auto put = [&](const std::filesystem::path& rel, const std::string& s) {
    std::ofstream(root / rel, std::ios::binary | std::ios::trunc) << s;
    bytes += s.size();
  };
  put("main.bean",
      "option \"title\" \"Benchmark\"\ninclude \"accounts/*.bean\"\ninclude \"transfers.bean\"\n");
  for (std::uint32_t i = 0; i < shape.accounts; ++i) put(files[i], text[i]);
  put("accounts/equity.bean", text.back());
  put("transfers.bean", transfers);
  return bytes;
}

}  // namespace tarnwick_bench
