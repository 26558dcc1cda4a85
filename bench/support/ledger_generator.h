#pragma once

#include <cstdint>
#include <filesystem>

namespace tarnwick_bench {

struct LedgerShape {
  std::uint32_t transactions = 1000;
  std::uint32_t accounts = 40;         // spread over one file per account in "accounts/"
  std::uint32_t assertion_every = 30;  // about one balance assertion per this many transactions
  std::uint32_t pad_every = 300;       // about one pad per this many transactions
  std::uint32_t seed = 1;
  // Lean transactions instead: two postings (the second without amount), no metadata or tags, no
  // assertions or pads, five in eight of them in "transfers.bean".
  bool lean = false;
};

// Writes a synthetic ledger into `root` (created when missing): "main.bean" including
// "accounts/*.bean" and "transfers.bean"; transactions of two to four postings with metadata and
// tags, balance assertions that hold, and pads that fill an account before an assertion (or lean
// ones, see `lean`).
// Returns the total size of the journal files in bytes.
std::uint64_t write_ledger(const std::filesystem::path& root, const LedgerShape& shape);

}  // namespace tarnwick_bench
