#pragma once

namespace ledger_core {

// Sets up, from inside the program, the allocator of a program that loads ledgers (the host,
// the drivers, the benchmarks): nothing is added to its environment, so the processes it starts
// inherit exactly the one it was given. Without mimalloc (see TARNWICK_MIMALLOC) this does
// nothing. Call first thing in `main`.
void tune_heap();

}  // namespace ledger_core
