// Adding one entry to a generated ledger (the write, the finishing pass and its reload included),
// against loading that ledger. The counter "x_load" is the time of one add_entry as a multiple of
// the median load time measured just before. The first write of a writer loads the whole ledger
// again and starts keeping its parses; the later ones take the appended entry into the engine
// once every file is checked unchanged: "first_ms" is the first write's time and "later_ms" the
// median of the others. The second argument says whether the ledger has its metadata folder
// already, as every ledger the application made or wrote to has; without it, the first write
// creates it.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_main.h"
#include "ledger_core/engine/engine.h"
#include "ledger_core/store/local_store.h"
#include "ledger_core/write/writer.h"
#include "ledger_generator.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path make_ledger(std::uint32_t transactions, bool metadata_folder) {
  fs::path root =
      fs::temp_directory_path() /
      ("tarnwick-writer-bench-" + std::to_string(::getpid()) + "-" + std::to_string(transactions));
  fs::remove_all(root);
  tarnwick_bench::LedgerShape shape;
  shape.transactions = transactions;
  tarnwick_bench::write_ledger(root, shape);
  if (metadata_folder) fs::create_directories(root / ".ledger");
  return root;
}

double median_load_seconds(const ledger_core::store::Store& store) {
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) {
    auto start = Clock::now();
    auto engine = ledger_core::engine::Engine::load_store(store);
    runs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (!engine) return 0;
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

void BM_AddEntry(benchmark::State& state) {
  const fs::path root =
      make_ledger(static_cast<std::uint32_t>(state.range(0)), state.range(1) != 0);
  auto store = ledger_core::store::LocalStore::create(root);
  if (!store) {
    state.SkipWithError("cannot open the ledger");
    return;
  }
  const double load = median_load_seconds(**store);
  auto writer = ledger_core::write::Writer::load_store(*store);
  if (!writer || load <= 0) {
    state.SkipWithError("cannot load the ledger");
    return;
  }

  // A transfer between two generated asset and liability accounts, dated after every assertion,
  // so the pass has nothing to repair: what is timed is the write and the reload.
  ledger_core::write::EntryInput input;
  input.account = "Assets:Group0:Acct0";
  input.counter_account = "Liabilities:Group1:Acct1";
  input.description = "bench";
  input.amount = ledger_core::Decimal::from_i64(1);
  input.currency = "USD";
  input.date = ledger_core::Date{2100, 1, 1};

  double total = 0;
  std::int64_t count = 0;
  std::vector<double> later;
  double first = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto result = writer->add_entry(input);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    total += took;
    if (count++ == 0) {
      first = took;
    } else {
      later.push_back(took);
    }
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      break;
    }
  }
  state.counters["load_ms"] = load * 1000;
  state.counters["x_load"] = count ? (total / static_cast<double>(count)) / load : 0;
  state.counters["first_ms"] = first * 1000;
  if (!later.empty()) {
    std::sort(later.begin(), later.end());
    state.counters["later_ms"] = later[later.size() / 2] * 1000;
  }
  fs::remove_all(root);
}

BENCHMARK(BM_AddEntry)
    ->ArgNames({"transactions", "metadata_folder"})
    ->ArgsProduct({{10000, 100000}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace

int main(int argc, char** argv) { return tarnwick_bench::run_benchmarks(argc, argv); }
