#pragma once

#include <cstdint>
#include <filesystem>

namespace tarnwick_bench {

struct RealisticShape {
  std::uint32_t transactions = 1000;
  std::uint32_t years = 30;  // the journal runs from 1995 for this many years
  std::uint32_t expense_accounts = 240;
  std::uint32_t securities = 12;  // commodities held at cost in the brokerage accounts
  std::uint32_t seed = 1;
};

// Writes a ledger the way people keep them into `root` (created when missing), in nine files:
// "main.bean" with options and includes, "accounts.bean" (commodities, opens, a few closes),
// "prices.bean" (weekly prices of every security and of the euro), "checking.bean",
// "cards.bean", "payroll.bean", "investments.bean" (purchases at cost, sales with a price),
// "travel.bean" (euro spending converted with a price) and "events.bean". Transactions carry
// payees, tags, links, metadata and comments; balance assertions on the cash accounts hold, and
// a pad now and then fills a card before its statement. Returns the journal size in bytes.
std::uint64_t write_realistic_ledger(const std::filesystem::path& root,
                                     const RealisticShape& shape);

}  // namespace tarnwick_bench
