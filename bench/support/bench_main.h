#pragma once

// The main of a benchmark program: every benchmark asked for on the command line, on the allocator
// the host links.

#include <benchmark/benchmark.h>

namespace tarnwick_bench {

// 1 when the command line holds an argument no benchmark option reads, else 0 after the run.
inline int run_benchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace tarnwick_bench
