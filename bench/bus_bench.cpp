// The command bus on a synthetic ledger of 100k transactions: "core.load" against the engine's
// own load, "core.accounts", "core.balance", and "core.entries" of every account with the JSON
// text of each response, the way the host answers a client.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_main.h"
#include "ledger_commands/bus.h"
#include "ledger_commands/context.h"
#include "ledger_core/engine/engine.h"
#include "ledger_core/json/record.h"
#include "ledger_core/store/local_store.h"
#include "ledger_generator.h"

namespace {

namespace fs = std::filesystem;
using ledger_commands::bus::CommandBus;
using ledger_commands::bus::CommandResponse;
using ledger_commands::context::CommandContext;

constexpr std::uint32_t kTransactions = 100000;

// Writes the ledger on the first call and returns the same path afterwards. The process id in the
// name keeps runs side by side apart.
const fs::path& ledger_root() {
  static const fs::path root = [] {
    fs::path r = fs::temp_directory_path() / ("tarnwick-bus-bench-" + std::to_string(::getpid()));
    fs::remove_all(r);
    tarnwick_bench::LedgerShape shape;
    shape.transactions = kTransactions;
    tarnwick_bench::write_ledger(r, shape);
    // The handler builds the path again instead of using root: it is registered while root is
    // still being initialised, so at exit it runs after root has been destroyed. It also captures
    // nothing, as std::atexit takes a plain function pointer.
    std::atexit([] {
      fs::remove_all(fs::temp_directory_path() /
                     ("tarnwick-bus-bench-" + std::to_string(::getpid())));
    });
    return r;
  }();
  return root;
}

CommandResponse run(CommandBus& bus, const char* id, nlohmann::json input) {
  return bus.execute(id, std::move(input), CommandContext::ui());
}

// A bus with the ledger loaded, shared by the query benchmarks.
CommandBus& loaded_bus() {
  // Loaded on first use and then kept, so callers that take the bus before their timing loop leave
  // the load out of the measurement. A failed load aborts, since no query could be measured after
  // it.
  static CommandBus bus = [] {
    CommandBus b;
    auto response = run(b, "core.load", {{"root", ledger_root().string()}});
    if (!response.ok) std::abort();
    return b;
  }();
  return bus;
}

std::vector<std::string> account_names() {
  auto response = run(loaded_bus(), "core.accounts", nullptr);
  std::vector<std::string> names;
  for (const auto& row : *response.data) names.push_back(row["account"].get<std::string>());
  return names;
}

// The baseline for BM_BusLoad. Opening the store is outside the loop; the destruction of the
// engine at the end of each iteration is inside it.
void BM_EngineLoad(benchmark::State& state) {
  ledger_core::store::LocalStoreProvider provider;
  auto store = provider.open(ledger_root());
  if (!store) std::abort();
  for (auto _ : state) {
    auto engine = ledger_core::engine::Engine::load_store(**store);
    if (!engine) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(engine);
  }
}
BENCHMARK(BM_EngineLoad)->Unit(benchmark::kMillisecond)->Iterations(5);

// Uses a bus of its own, so the shared one stays as it is. All five iterations load into this one
// bus, so only the first meets it without an earlier load.
void BM_BusLoad(benchmark::State& state) {
  CommandBus bus;
  for (auto _ : state) {
    auto response = run(bus, "core.load", {{"root", ledger_root().string()}});
    if (!response.ok) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_BusLoad)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BusAccounts(benchmark::State& state) {
  CommandBus& bus = loaded_bus();
  for (auto _ : state) {
    auto response = run(bus, "core.accounts", nullptr);
    if (!response.ok) state.SkipWithError("accounts failed");
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_BusAccounts)->Unit(benchmark::kMillisecond);

void BM_BusBalance(benchmark::State& state) {
  CommandBus& bus = loaded_bus();
  // Looked up before the loop, so only the balance query is timed.
  std::string account = account_names().front();
  for (auto _ : state) {
    auto response = run(bus, "core.balance",
                        {{"account", account}, {"asOf", "2099-12-31"}, {"currency", "CNY"}});
    if (!response.ok) state.SkipWithError(response.error->message.c_str());
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_BusBalance)->Unit(benchmark::kMillisecond);

// The account with the most postings, over the whole ledger (no lower bound), with the JSON
// text of the response.
void BM_BusEntriesBusiestAccount(benchmark::State& state) {
  CommandBus& bus = loaded_bus();
  std::string busiest;
  std::size_t most = 0;
  // This search runs untimed. The comparison is strict, so the first of several accounts with
  // equal counts wins, and failed responses are passed over.
  for (const auto& account : account_names()) {
    auto response = run(bus, "core.entries", {{"account", account}, {"since", nullptr}});
    if (response.ok && response.data->size() > most) {
      most = response.data->size();
      busiest = account;
    }
  }
  for (auto _ : state) {
    auto response = run(bus, "core.entries", {{"account", busiest}, {"since", nullptr}});
    if (!response.ok) state.SkipWithError("entries failed");
    // Building the text belongs to the timed work, unlike in the accounts and balance benchmarks,
    // which stop at the response.
    std::string text = ledger_core::json::to_text(response);
    benchmark::DoNotOptimize(text);
  }
  // The count comes from the search, so it stands for one response and does not grow with the
  // iterations.
  state.counters["rows"] = static_cast<double>(most);
}
BENCHMARK(BM_BusEntriesBusiestAccount)->Unit(benchmark::kMillisecond);

// Every posting of the ledger: "core.entries" without a lower bound for each account in turn,
// each response written as JSON text.
void BM_BusEntriesWholeLedger(benchmark::State& state) {
  CommandBus& bus = loaded_bus();
  auto accounts = account_names();
  std::size_t rows = 0;
  for (auto _ : state) {
    // Reset for each pass, so the counter gives the rows of one pass over the ledger; without it
    // three iterations would report three times as many.
    rows = 0;
    for (const auto& account : accounts) {
      auto response = run(bus, "core.entries", {{"account", account}, {"since", nullptr}});
      if (!response.ok) state.SkipWithError("entries failed");
      rows += response.data->size();
      std::string text = ledger_core::json::to_text(response);
      benchmark::DoNotOptimize(text);
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_BusEntriesWholeLedger)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) { return tarnwick_bench::run_benchmarks(argc, argv); }
