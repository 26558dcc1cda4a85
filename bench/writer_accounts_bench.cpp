// What a ledger of many small files costs. Each account lives in a file of its own, so a ledger's
// file count grows with its accounts.
//
// BM_CreateAccount: one "core.create_account" write (the new file, the reload, the finishing pass)
// in a ledger that already has `accounts` account files, none of which the write changes;
// "median_ms" is the median of the writes. BM_LoadSmallFiles: a load of a ledger whose `accounts`
// open lines stand in files of their own, against the same lines in one file: "x_one_file" is the
// median load of the many files as a multiple of the median load of the one.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_main.h"
#include "ledger_core/engine/engine.h"
#include "ledger_core/store/local_store.h"
#include "ledger_core/write/layout.h"
#include "ledger_core/write/writer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const ledger_core::Date kDay{2024, 1, 1};

std::string account_name(std::int64_t i) { return "Assets:Bank:Acct" + std::to_string(i); }

// The file create_account would have written for account `i`.
void write_account_file(const fs::path& folder, std::int64_t i) {
  std::ofstream(folder / ("acct" + std::to_string(i) + ".bean"))
      << "2024-01-01 open " << account_name(i) << " CNY\n";
}

// A new ledger as "core.init_ledger" makes it, with `accounts` account files.
fs::path make_ledger(const std::string& tag, std::int64_t accounts) {
  const fs::path root = fs::temp_directory_path() /
                        ("tarnwick-accounts-bench-" + std::to_string(::getpid()) + "-" + tag);
  fs::remove_all(root);
  fs::create_directories(root / ".ledger");
  auto store = ledger_core::store::LocalStore::create(root);
  if (!store || !ledger_core::write::init_ledger_store(**store, kDay)) return {};
  for (std::int64_t i = 0; i < accounts; ++i) write_account_file(root / "accounts", i);
  return root;
}

double median(std::vector<double> runs) {
  if (runs.empty()) return 0;
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

void BM_CreateAccount(benchmark::State& state) {
  const std::int64_t accounts = state.range(0);
  const fs::path root = make_ledger("create", accounts);
  auto store = ledger_core::store::LocalStore::create(root);
  if (root.empty() || !store) {
    state.SkipWithError("cannot make the ledger");
    return;
  }
  auto writer = ledger_core::write::Writer::load_store(*store);
  if (!writer) {
    state.SkipWithError("cannot load the ledger");
    return;
  }
  std::vector<double> runs;
  std::int64_t next = accounts;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto made = writer->create_account(account_name(next++), {"CNY"}, kDay, {});
    runs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (!made) {
      state.SkipWithError(made.error().message().c_str());
      break;
    }
  }
  state.counters["median_ms"] = median(runs) * 1000;
  fs::remove_all(root);
}

BENCHMARK(BM_CreateAccount)
    ->ArgName("accounts")
    ->Arg(10)
    ->Arg(200)
    ->Arg(1300)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

double median_load_seconds(const fs::path& root, int runs) {
  auto store = ledger_core::store::LocalStore::create(root);
  if (!store) return 0;
  std::vector<double> took;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    auto engine = ledger_core::engine::Engine::load_store(**store);
    took.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (!engine) return 0;
  }
  return median(took);
}

void BM_LoadSmallFiles(benchmark::State& state) {
  const std::int64_t accounts = state.range(0);
  const fs::path many = make_ledger("many", accounts);
  // The same open lines in one file of the folder.
  const fs::path one = make_ledger("one", 0);
  if (many.empty() || one.empty()) {
    state.SkipWithError("cannot make the ledgers");
    return;
  }
  {
    std::ofstream all(one / "accounts" / "all.bean");
    for (std::int64_t i = 0; i < accounts; ++i)
      all << "2024-01-01 open " << account_name(i) << " CNY\n";
  }
  auto store = ledger_core::store::LocalStore::create(many);
  if (!store) {
    state.SkipWithError("cannot open the ledger");
    return;
  }
  std::vector<double> runs;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto engine = ledger_core::engine::Engine::load_store(**store);
    runs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (!engine) {
      state.SkipWithError("cannot load the ledger");
      break;
    }
  }
  const double one_file = median_load_seconds(one, 15);
  state.counters["median_ms"] = median(runs) * 1000;
  state.counters["one_file_ms"] = one_file * 1000;
  state.counters["x_one_file"] = one_file > 0 ? median(runs) / one_file : 0;
  fs::remove_all(many);
  fs::remove_all(one);
}

BENCHMARK(BM_LoadSmallFiles)
    ->ArgName("accounts")
    ->Arg(1400)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);

}  // namespace

int main(int argc, char** argv) { return tarnwick_bench::run_benchmarks(argc, argv); }
