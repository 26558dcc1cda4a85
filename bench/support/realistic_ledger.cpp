/*
 * Generates a household journal as texts in memory and writes them out at the end. Accounts and
 * weekly prices come first, then one pass over the days deals each transaction to a salary,
 * receipt, card, trade or travel text. Running balances and security holdings carry over from day
 * to day and feed the statement-day assertions and the choice between selling and buying. One
 * seeded generator serves all of it, so an added or removed draw shifts later content.
 */
#include "realistic_ledger.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace tarnwick_bench {
namespace {

struct Day {
  int year, month, day;
};

// Index 0 is 1995-01-01, 335 gives 1995-12-28 and 336 gives 1996-01-01.
Day day_of(std::uint32_t index) {
  // Twelve months of 28 days keep every generated date valid without a calendar.
  return Day{1995 + static_cast<int>(index / 336), 1 + static_cast<int>(index / 28 % 12),
             1 + static_cast<int>(index % 28)};
}

std::string date_text(const Day& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return buf;
}

// Converts to unsigned before negating, so even the smallest long long has a magnitude; -5 gives
// "-0.05".
std::string cents(long long v) {
  bool neg = v < 0;
  unsigned long long a = neg ? -static_cast<unsigned long long>(v) : v;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%llu.%02llu", neg ? "-" : "", a / 100, a % 100);
  return buf;
}

// Drawn with rng() % 16, so the number of names and that divisor must change together.
const char* const kPayees[] = {"Grocer Hansen", "Corner Bakery", "City Transit", "Fuel Stop",
                               "Pharmacy Lind", "Hardware Co",   "Book House",   "Cinema Nord",
                               "Cafe Aurora",   "Telecom Plus",  "Water Works",  "Gym Central",
                               "Garden Centre", "Post Office",   "Tailor Berg",  "Music Store"};
// Indexed by i % 12, which must not exceed the number of groups.
const char* const kGroups[] = {"Food",    "Home",      "Transport", "Health",
                               "Leisure", "Utilities", "Clothing",  "Education",
                               "Gifts",   "Taxes",     "Insurance", "Travel"};

}  // namespace

// Needs at least one expense account and one security, as both are drawn by a remainder over their
// number. Zero years yield accounts but no prices or transactions.
std::uint64_t write_realistic_ledger(const std::filesystem::path& root,
                                     const RealisticShape& shape) {
  std::filesystem::create_directories(root);
  std::mt19937 rng(shape.seed);
  const std::uint32_t days = shape.years * 336;

  std::vector<std::string> expenses;
  for (std::uint32_t i = 0; i < shape.expense_accounts; ++i) {
    expenses.push_back(std::string("Expenses:") + kGroups[i % 12] + ":Item" + std::to_string(i));
  }
  std::vector<std::string> securities;
  for (std::uint32_t i = 0; i < shape.securities; ++i) {
    std::string code = "STK";
    // The first letter turns fastest: security 1 is STKBA, 26 is STKAB. Codes start to repeat at
    // 676.
    code += static_cast<char>('A' + i % 26);
    code += static_cast<char>('A' + i / 26 % 26);
    securities.push_back(code);
  }
  const std::vector<std::string> cards = {"Liabilities:Card:Visa", "Liabilities:Card:Master",
                                          "Liabilities:Card:Store"};

  std::string accounts = "; Commodities and accounts\n\n";
  accounts += "1994-12-01 commodity USD\n  name: \"US Dollar\"\n\n";
  accounts += "1994-12-01 commodity EUR\n  name: \"Euro\"\n\n";
  for (const auto& s : securities) {
    accounts += "1994-12-01 commodity " + s + "\n  name: \"Security " + s + "\"\n\n";
  }
  // An empty currencies leaves the account open to any commodity, which the expense accounts need
  // since they take both USD and EUR.
  auto open = [&](const std::string& name, const std::string& currencies) {
    accounts += "1994-12-01 open " + name + (currencies.empty() ? "" : " " + currencies) + "\n";
  };
  open("Assets:Bank:Checking", "USD");
  open("Assets:Bank:Savings", "USD");
  open("Assets:Broker:Cash", "USD");
  for (const auto& s : securities) open("Assets:Broker:" + s, s);
  for (const auto& c : cards) open(c, "USD");
  open("Income:Salary", "USD");
  open("Income:Dividends", "USD");
  open("Income:Gains", "USD");
  open("Equity:Opening-Balances", "");
  for (const auto& e : expenses) open(e, "");
  accounts += "\n";

  std::string prices = "; Weekly closing prices\n\n";
  // Cents per unit, in the order of securities, starting between 20.00 and 99.99. The walk below
  // runs to the last week before any trade is written, so trades are priced at its final values.
  std::vector<long long> price(securities.size());
  for (std::size_t i = 0; i < price.size(); ++i) price[i] = 2000 + rng() % 8000;
  long long eur = 110;  // cents per euro
  for (std::uint32_t d = 0; d < days; d += 7) {
    std::string date = date_text(day_of(d));
    for (std::size_t i = 0; i < price.size(); ++i) {
      // A weekly step lies between -98 and +102 cents, so prices drift up by 2 cents on average;
      // the floor of 1.00 keeps them positive.
      price[i] = std::max<long long>(100, price[i] + static_cast<long long>(rng() % 201) - 98);
      prices += date + " price " + securities[i] + " " + cents(price[i]) + " USD\n";
    }
    // Moves by at most 2 cents a week and stays within 0.80 to 1.50 USD.
    eur = std::max<long long>(
        80, std::min<long long>(150, eur + static_cast<long long>(rng() % 5) - 2));
    prices += date + " price EUR " + cents(eur) + " USD\n";
  }

  std::string checking = "; Checking account\n\n";
  std::string card_text = "; Credit cards\n\n";
  std::string payroll = "; Salary and savings\n\n";
  std::string invest = "; Brokerage\n\n";
  std::string travel = "; Spending abroad\n\n";
  std::string events = "; Life events\n\n";

  long long checking_balance = 0;
  std::vector<long long> card_balance(cards.size());
  std::vector<long long> held(securities.size());
  std::uint32_t written = 0;
  for (std::uint32_t d = 0; d < days; ++d) {
    Day day = day_of(d);
    std::string date = date_text(day);
    // Spreads the transactions evenly over the days.
    auto upto = [&](std::uint32_t n) {
      // Widened to 64 bits since the product can pass 32: 10080 days times 1000000 transactions is
      // about 10 billion. Differences of this running count lose nothing to rounding, so the days
      // add up to exactly shape.transactions. With 1000 over 10080 days, day 10 gets the first
      // one, as 11000 / 10080 is 1.
      return static_cast<std::uint32_t>(std::uint64_t{n} * shape.transactions / days);
    };
    std::uint32_t today = upto(d + 1) - upto(d);
    // The counter written runs on over all days and so gives each receipt, lot and link its own
    // number.
    for (std::uint32_t t = 0; t < today; ++t, ++written) {
      // Drawn even when the salary branch ignores it. Otherwise the shares in 100 are 50 receipts,
      // 30 card purchases, 12 trades and 8 stays abroad.
      std::uint32_t kind = rng() % 100;
      if (day.day == 1 && t == 0) {
        long long pay = 300000 + static_cast<long long>(rng() % 50000);
        // Checking gets the rest and the savings posting has no amount, so rounding cannot
        // unbalance the entry: of 3200.05, 320.00 is saved and 2880.05 goes to checking.
        long long saved = pay / 10;
        payroll += date + " * \"Employer Ltd\" \"Salary\" #payroll ^pay-" +
                   std::to_string(written) + "\n  period: \"" + date.substr(0, 7) +
                   "\"\n  Income:Salary  " + cents(-pay) + " USD\n  Assets:Bank:Checking  " +
                   cents(pay - saved) + " USD\n  Assets:Bank:Savings\n\n";
        checking_balance += pay - saved;
      } else if (kind < 50) {
        const auto& payee = kPayees[rng() % 16];
        long long a = 100 + static_cast<long long>(rng() % 20000);
        long long b = 100 + static_cast<long long>(rng() % 5000);
        const auto& e1 = expenses[rng() % expenses.size()];
        const auto& e2 = expenses[rng() % expenses.size()];
        checking += date + " * \"" + payee + "\" \"Receipt " + std::to_string(written) + "\"\n" +
                    "  receipt: \"R-" + std::to_string(written) + "\"\n  " + e1 + "  " + cents(a) +
                    " USD\n  " + e2 + "  " + cents(b) + " USD\n    note: \"split\"\n" +
                    "  Assets:Bank:Checking  " + cents(-a - b) + " USD\n\n";
        checking_balance -= a + b;
      } else if (kind < 80) {
        std::size_t c = rng() % cards.size();
        long long a = 100 + static_cast<long long>(rng() % 15000);
        card_text += date + " * \"" + std::string(kPayees[rng() % 16]) +
                     "\" \"Card purchase\" #card\n  " + expenses[rng() % expenses.size()] + "  " +
                     cents(a) + " USD\n  " + cards[c] + "\n\n";
        // The card posting above leaves its amount out; it is inferred as -a, which is booked
        // here.
        card_balance[c] -= a;
      } else if (kind < 92) {
        std::size_t s = rng() % securities.size();
        long long units = 1 + static_cast<long long>(rng() % 20);
        // Sells only what is held, so a holding never drops below zero. The second draw happens
        // only when enough units are there.
        if (held[s] >= units && rng() % 3 == 0) {
          // The empty {} names no lot, and Income:Gains without an amount takes up the difference
          // between cost and proceeds.
          invest += date + " * \"Broker\" \"Sell " + securities[s] + "\" ^trade-" +
                    std::to_string(written) + "\n  Assets:Broker:" + securities[s] + "  -" +
                    std::to_string(units) + " " + securities[s] + " {} @ " + cents(price[s]) +
                    " USD\n  Assets:Broker:Cash  " + cents(units * price[s]) +
                    " USD\n  Income:Gains\n\n";
          held[s] -= units;
        } else {
          invest += date + " * \"Broker\" \"Buy " + securities[s] + "\" ^trade-" +
                    std::to_string(written) + "\n  lot: \"L" + std::to_string(written) +
                    "\"\n  Assets:Broker:" + securities[s] + "  " + std::to_string(units) + " " +
                    securities[s] + " {" + cents(price[s]) + " USD}\n  Assets:Broker:Cash  " +
                    cents(-units * price[s]) + " USD\n\n";
          held[s] += units;
        }
      } else {
        long long a = 500 + static_cast<long long>(rng() % 30000);
        travel += date + " * \"Hotel Europa\" \"Stay abroad\" #travel-" + std::to_string(day.year) +
                  "\n  " + expenses[rng() % expenses.size()] + "  " + cents(a) + " EUR @ " +
                  cents(eur) + " USD\n  Assets:Bank:Checking\n\n";
      }
    }
    // Statement day: every card is paid from checking; a pad tops up the store card first.
    if (day.day == 28) {
      // Dated the day after, since a balance assertion is checked before that day's own
      // transactions.
      std::string next = date_text(day_of(d + 1));
      for (std::size_t c = 0; c < cards.size(); ++c) {
        // Only the store card is padded, on 28 June and 28 December; the pad's -25.00 goes into
        // the sum so that the assertion asks for it.
        if (c == 2 && day.month % 6 == 0) {
          card_text += date + " pad " + cards[c] + " Equity:Opening-Balances\n";
          card_balance[c] -= 2500;
        }
        card_text += next + " balance " + cards[c] + " " + cents(card_balance[c]) + " USD\n\n";
      }
      checking += next + " balance Assets:Bank:Checking " + cents(checking_balance) + " USD\n\n";
    }
    if (d % 97 == 0) {
      events += date + " event \"location\" \"City " + std::to_string(rng() % 40) + "\"\n";
    }
  }
  accounts += "2020-01-01 close " + cards[2] + "\n";

  std::uint64_t bytes = 0;
  auto put = [&](const char* name, const std::string& text) {
    std::ofstream(root / name, std::ios::binary | std::ios::trunc) << text;
    bytes += text.size();
  };
  put("main.bean",
      "option \"title\" \"Household books\"\noption \"operating_currency\" \"USD\"\n\n"
      "include \"accounts.bean\"\ninclude \"prices.bean\"\ninclude \"checking.bean\"\n"
      "include \"cards.bean\"\ninclude \"payroll.bean\"\ninclude \"investments.bean\"\n"
      "include \"travel.bean\"\ninclude \"events.bean\"\n");
  put("accounts.bean", accounts);
  put("prices.bean", prices);
  put("checking.bean", checking);
  put("cards.bean", card_text);
  put("payroll.bean", payroll);
  put("investments.bean", invest);
  put("travel.bean", travel);
  put("events.bean", events);
  return bytes;
}

}  // namespace tarnwick_bench
