// The host over its socket: start to ready line on an empty ledger, the round trip of
// "core.accounts" on a small ledger, "core.add_entry" over the socket against the same write on a
// bus in this process, and the requests per second of 50 clients at once.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ledger_commands/bus.h"
#include "ledger_commands/context.h"
#include "ledger_core/json/record.h"
#include "ledger_core/json/writer.h"
#include "ostrel/client.h"
#include "ostrel/device.h"

// Handed to posix_spawn, so a host inherits the TARNWICK_HOME and XDG_RUNTIME_DIR that main sets.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Calling this again with the same tag erases what was there. All tags share one parent named
// after the process id, which main removes in one go.
fs::path temp_folder(const std::string& tag) {
  fs::path p =
      fs::temp_directory_path() / ("tarnwick-host-bench-" + std::to_string(::getpid())) / tag;
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// Owns the process and the read end of its output; -1 marks either as absent. It is held by
// unique_ptr, because a copy would stop the process and close the descriptor a second time.
struct Host {
  pid_t pid = -1;
  int out = -1;
  ~Host() {
    // kill() with -1 would signal every process this one may signal, so the check matters when
    // nothing was started. The pipe is closed only after the wait, so output written during
    // shutdown does not meet a closed pipe.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }
};

// Starts ostrel for `root` and returns once its ready line has been read.
std::unique_ptr<Host> start_host(const fs::path& root) {
  auto host = std::make_unique<Host>();
  int pipe_fds[2];
  // O_CLOEXEC closes both ends in the child; the copy that dup2 makes as descriptor 1 carries no
  // such flag, so standard output is the only write end the host keeps.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  std::string bin = OSTREL_BIN, flag = "--root", root_text = root.string();
  char* argv[] = {bin.data(), flag.data(), root_text.data(), nullptr};
  if (::posix_spawn(&host->pid, OSTREL_BIN, &actions, nullptr, argv, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  host->out = pipe_fds[0];
  char c;
  // Reading one byte at a time takes nothing past the newline. The loop also ends when read()
  // returns 0 at end of file, which can be seen only because this process has closed its own write
  // end.
  while (::read(host->out, &c, 1) == 1 && c != '\n') {
  }
  return host;
}

// Sent by both write benchmarks. Its accounts and currency are those prepare_ledger sets up, and
// its date is after their opening day. json::array() is spelled out because empty braces would
// give null.
const json kEntry = {{"account", "Expenses:Food"},
                     {"description", "Lunch"},
                     {"amount", {{"value", "12.50"}, {"currency", "CNY"}}},
                     {"date", "2024-01-05"},
                     {"counterAccount", "Assets:Bank"},
                     {"tags", json::array()}};

// Takes the way to run a command as a parameter, so the same ledger can be set up over a socket or
// on a bus. The steps depend on their order: the ledger is created, loaded, and then given its
// accounts.
void prepare_ledger(const std::function<bool(const char*, json)>& run, const fs::path& root) {
  const json steps[][2] = {
      {"core.init_ledger", {{"root", root.string()}, {"day", "2024-01-01"}}},
      {"core.load", {{"root", root.string()}}},
      {"core.create_account",
       {{"account", "Assets:Bank"},
        {"currencies", {"CNY"}},
        {"day", "2024-01-01"},
        {"metadata", json::object()}}},
      {"core.create_account",
       {{"account", "Expenses:Food"},
        {"currencies", {"CNY"}},
        {"day", "2024-01-01"},
        {"metadata", json::object()}}},
  };
  for (const auto& step : steps) {
    if (!run(step[0].get<std::string>().c_str(), step[1])) std::abort();
  }
}

// One host for a small ledger, kept for the whole run with one idle client so it never stops.
struct SmallLedgerHost {
  fs::path root;
  std::unique_ptr<Host> host;
  std::optional<ostrel::client::HostClient> ui;

  static SmallLedgerHost& get() {
    // Started on the first call, so a run that selects neither of the two benchmarks using it
    // starts no such host. The client connects before the ledger is set up, and the setup goes
    // through it.
    static SmallLedgerHost h = [] {
      SmallLedgerHost s;
      s.root = temp_folder("small");
      s.host = start_host(s.root);
      auto c = ostrel::client::HostClient::connect_as_with_scopes(s.root, "ui", {});
      if (!c) std::abort();
      s.ui.emplace(std::move(*c));
      prepare_ledger(
          [&](const char* id, json input) {
            auto r = s.ui->execute(id, std::move(input));
            return r && r->response.ok;
          },
          s.root);
      return s;
    }();
    return h;
  }
};

// Takes the samples by value because it sorts them. The index is cut down to a whole number: 50
// samples with p = 0.5 give 0.5 * 49 = 24.5 and so index 24; 5000 samples with p = 0.99 give
// 4949.01 and so index 4949.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_StartToReady(benchmark::State& state) {
  const fs::path root = temp_folder("empty");
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto host = start_host(root);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // Manual time, in seconds, keeps the stop of the host out of the reported figure.
    state.SetIterationTime(secs);
    ms.push_back(secs * 1000);
    host.reset();  // SIGTERM and wait, outside the timing
  }
  state.counters["median_ms"] = percentile(ms, 0.5);
}
BENCHMARK(BM_StartToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_AccountsRoundTrip(benchmark::State& state) {
  auto& h = SmallLedgerHost::get();
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = h.ui->execute("core.accounts", json::object());
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!r || !r->response.ok) state.SkipWithError("core.accounts failed");
  }
  state.counters["median_us"] = percentile(us, 0.5);
  state.counters["p99_us"] = percentile(us, 0.99);
}
BENCHMARK(BM_AccountsRoundTrip)->Unit(benchmark::kMicrosecond)->Iterations(5000);

// The same command on a bus in this process, encoded as the host encodes its answer: what the
// socket round trip adds is the difference.
void BM_AccountsOnBus(benchmark::State& state) {
  const fs::path root = temp_folder("bus-reads");
  ledger_commands::bus::CommandBus bus;
  const auto ctx = ledger_commands::context::CommandContext::ui();
  prepare_ledger(
      [&](const char* id, json input) { return bus.execute(id, std::move(input), ctx).ok; }, root);
  for (auto _ : state) {
    auto r = bus.execute("core.accounts", json::object(), ctx);
    benchmark::DoNotOptimize(ledger_core::json::to_text(r));
  }
}
BENCHMARK(BM_AccountsOnBus)->Unit(benchmark::kMicrosecond)->Iterations(5000);

void BM_AddEntryOverSocket(benchmark::State& state) {
  const fs::path root = temp_folder("socket-writes");
  auto host = start_host(root);
  // The client is declared after the host, so it is destroyed first and is gone before the host is
  // stopped.
  auto ui = ostrel::client::HostClient::connect_as_with_scopes(root, "ui", {});
  if (!ui) std::abort();
  prepare_ledger(
      [&](const char* id, json input) {
        auto r = ui->execute(id, std::move(input));
        return r && r->response.ok;
      },
      root);
  for (auto _ : state) {
    auto r = ui->execute("core.add_entry", kEntry);
    if (!r || !r->response.ok) state.SkipWithError("core.add_entry failed");
  }
}
// Each iteration adds one more entry to the ledger, so both write benchmarks use the same fixed
// 1000 to be compared at equal ledger sizes.
BENCHMARK(BM_AddEntryOverSocket)->Unit(benchmark::kMicrosecond)->Iterations(1000);

void BM_AddEntryOnBus(benchmark::State& state) {
  const fs::path root = temp_folder("bus-writes");
  ledger_commands::bus::CommandBus bus;
  const auto ctx = ledger_commands::context::CommandContext::ui();
  prepare_ledger(
      [&](const char* id, json input) { return bus.execute(id, std::move(input), ctx).ok; }, root);
  for (auto _ : state) {
    // The host also writes each answer as a JSON line; do the same here for a fair comparison.
    auto r = bus.execute("core.add_entry", kEntry, ctx);
    benchmark::DoNotOptimize(ledger_core::json::to_text(r));
    if (!r.ok) state.SkipWithError("core.add_entry failed");
  }
}
BENCHMARK(BM_AddEntryOnBus)->Unit(benchmark::kMicrosecond)->Iterations(1000);

void BM_FiftyClients(benchmark::State& state) {
  auto& h = SmallLedgerHost::get();
  constexpr int kClients = 50;
  constexpr int kRequests = 200;
  std::vector<ostrel::client::HostClient> clients;
  // Connections are opened before the timing, and the vector is complete before the threads take
  // references to its elements. Within an iteration each client belongs to one thread.
  for (int i = 0; i < kClients; ++i) {
    auto c = ostrel::client::HostClient::connect_as_with_scopes(h.root, "cli", {});
    if (!c) std::abort();
    clients.push_back(std::move(*c));
  }
  double total_requests = 0;
  double total_secs = 0;
  for (auto _ : state) {
    std::atomic<int> failures{0};
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (auto& c : clients) {
      threads.emplace_back([&c, &failures] {
        for (int i = 0; i < kRequests; ++i) {
          auto r = c.execute("core.accounts", json::object());
          if (!r || !r->response.ok) ++failures;
        }
      });
    }
    for (auto& t : threads) t.join();
    // Covers starting and joining the threads as well as the 50 * 200 = 10000 requests.
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(secs);
    total_secs += secs;
    total_requests += kClients * kRequests;
    if (failures) state.SkipWithError("a request failed");
  }
  state.counters["requests_per_s"] = total_requests / total_secs;
}
BENCHMARK(BM_FiftyClients)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  // A private data root and runtime folder, so the benchmark never meets a real host.
  const fs::path base = temp_folder("env");
  fs::create_directories(base / "home");
  fs::create_directories(base / "run");
  ::setenv("TARNWICK_HOME", (base / "home").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (base / "run").c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(base.parent_path());
  // _exit does not flush stdio, so buffered results would be lost without this.
  std::fflush(stdout);
  ::_exit(0);  // the kept host is stopped by the idle rule once its client is gone
}
