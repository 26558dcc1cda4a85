#pragma once

// The main of a benchmark program: every benchmark asked for on the command line, on the allocator
// the host links, set up as there.

#include <benchmark/benchmark.h>

#include "ledger_core/heap.h"

namespace tarnwick_bench {

// 1 when the command line holds an argument no benchmark option reads, else 0 after the run.
inline int run_benchmarks(int argc, char** argv) {
  ledger_core::tune_heap();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace tarnwick_bench
