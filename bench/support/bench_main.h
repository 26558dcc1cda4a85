#pragma once

// The main of a benchmark program: run as the programs run, with their allocator set up as in the
// host, then every benchmark asked for on the command line.

#include <benchmark/benchmark.h>

#include "ledger_core/heap.h"

namespace tarnwick_bench {

// 1 when the command line holds an argument no benchmark option reads, else 0 after the run.
inline int run_benchmarks(int argc, char** argv) {
  ledger_core::tune_heap(argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace tarnwick_bench
