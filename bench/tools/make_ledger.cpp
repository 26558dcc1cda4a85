// make-ledger: writes a generated ledger for measuring from outside (bus-run, the host).
//   make-ledger subset|lean|realistic TRANSACTIONS FOLDER [SEED]
// Prints the journal size in bytes.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ledger_generator.h"
#include "realistic_ledger.h"

// Turns the arguments into a shape for one of two generators, which writes the ledger into the
// folder and returns the byte count to print. Standard output carries only that number; usage
// errors go to standard error with exit code 2.
int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: make-ledger subset|lean|realistic TRANSACTIONS FOLDER [SEED]\n");
    return 2;
  }
  std::string kind = argv[1];
  auto transactions = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  std::uint32_t seed =
      argc > 4 ? static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10)) : 1;
  std::uint64_t bytes = 0;
  // Both kinds share one generator and differ only in the lean flag: "subset" leaves it false.
  if (kind == "subset" || kind == "lean") {
    tarnwick_bench::LedgerShape shape;
    shape.transactions = transactions;
    shape.seed = seed;
    shape.lean = kind == "lean";
    bytes = tarnwick_bench::write_ledger(argv[3], shape);
  } else if (kind == "realistic") {
    tarnwick_bench::RealisticShape shape;
    shape.transactions = transactions;
    shape.seed = seed;
    bytes = tarnwick_bench::write_realistic_ledger(argv[3], shape);
  } else {
    // Reached before either generator is called, so a mistyped kind writes no ledger.
    std::fprintf(stderr, "unknown kind: %s\n", argv[1]);
    return 2;
  }
  // The type behind uint64_t varies by platform, so the cast makes it match %llu.
  std::printf("%llu\n", static_cast<unsigned long long>(bytes));
  return 0;
}
