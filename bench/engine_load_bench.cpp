// Loading and analysing synthetic ledgers of 10k, 100k and 1M transactions, of both kinds: inside
// the supported subset, and realistic (prices, costs, commodities, events). Reports the journal
// size and the heap the load needs at its peak and keeps afterwards, as multiples of the journal.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <new>
#include <string>

#include "bench_main.h"
#include "ledger_core/engine/engine.h"
#include "ledger_core/store/local_store.h"
#include "ledger_generator.h"
#include "realistic_ledger.h"

namespace {

// Counting takes shared counters on every allocation, which the threads that read journal files
// would fight over; it is on only for a load made to measure memory, outside the timed ones.
std::atomic<bool> g_counting{false};
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

void note_alloc(void* p) {
  if (!p || !g_counting.load(std::memory_order_relaxed)) return;
  long long now = g_live.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                  static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

// Kept out of line so that the compiler does not pair the inlined malloc with a delete.
[[gnu::noinline]] void* counted_malloc(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  note_alloc(p);
  return p;
}

[[gnu::noinline]] void counted_free(void* p) {
  if (!p) return;
  if (g_counting.load(std::memory_order_relaxed))
    g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = counted_malloc(n);
  if (!p) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace fs = std::filesystem;

struct Ledger {
  fs::path root;
  std::uint64_t bytes = 0;
};

fs::path ledger_folder(std::uint32_t transactions, bool realistic) {
  return fs::temp_directory_path() / ("tarnwick-bench-" + std::to_string(::getpid()) + "-" +
                                      (realistic ? "r" : "s") + std::to_string(transactions));
}

const Ledger& ledger_of(std::uint32_t transactions, bool realistic) {
  static std::map<std::pair<std::uint32_t, bool>, Ledger> made;
  auto it = made.find({transactions, realistic});
  if (it != made.end()) return it->second;
  Ledger l;
  l.root = ledger_folder(transactions, realistic);
  fs::remove_all(l.root);
  if (realistic) {
    tarnwick_bench::RealisticShape shape;
    shape.transactions = transactions;
    l.bytes = tarnwick_bench::write_realistic_ledger(l.root, shape);
  } else {
    tarnwick_bench::LedgerShape shape;
    shape.transactions = transactions;
    l.bytes = tarnwick_bench::write_ledger(l.root, shape);
  }
  return made.emplace(std::make_pair(transactions, realistic), l).first->second;
}

// Arguments: the number of transactions, and 1 for a realistic ledger.
void BM_LoadAndAnalyse(benchmark::State& state) {
  const Ledger& l = ledger_of(static_cast<std::uint32_t>(state.range(0)), state.range(1) != 0);
  auto store = ledger_core::store::LocalStore::create(l.root);
  if (!store) {
    state.SkipWithError("cannot open the store");
    return;
  }
  std::size_t diagnostics = 0;
  for (auto _ : state) {
    auto engine = ledger_core::engine::Engine::load_store(**store);
    if (!engine) {
      state.SkipWithError(engine.error().message().c_str());
      return;
    }
    diagnostics = engine->diagnostics().size();
    benchmark::DoNotOptimize(engine);
  }
  // One more load, counted: what it holds at its peak and what it keeps. Memory freed during it
  // was taken during it (the engine of the timed loads is gone), so the counts stay exact.
  g_live.store(0);
  g_peak.store(0);
  g_counting.store(true);
  long long peak = 0;
  long long kept = 0;
  {
    auto engine = ledger_core::engine::Engine::load_store(**store);
    peak = g_peak.load();
    kept = g_live.load();
  }
  g_counting.store(false);
  state.counters["journal_MB"] = static_cast<double>(l.bytes) / 1e6;
  state.counters["peak_x"] = static_cast<double>(peak) / static_cast<double>(l.bytes);
  state.counters["kept_x"] = static_cast<double>(kept) / static_cast<double>(l.bytes);
  state.counters["diagnostics"] = static_cast<double>(diagnostics);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * l.bytes));
}

BENCHMARK(BM_LoadAndAnalyse)
    ->ArgsProduct({{10000, 100000, 1000000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const int status = tarnwick_bench::run_benchmarks(argc, argv);
  for (std::uint32_t n : {10000u, 100000u, 1000000u}) {
    for (bool realistic : {false, true}) {
      std::error_code ec;
      fs::remove_all(ledger_folder(n, realistic), ec);
    }
  }
  return status;
}
