// The plugin package manager on a package of about 10 MiB in 500 files: installing it from its
// package file into a ledger (intake, staging, swap, lock file, gate, log), and exporting the
// installed folder as a package file.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "ledger_commands/market/catalog.h"
#include "ledger_commands/market/install.h"
#include "ledger_core/assets/ledger_assets.h"
#include "ledger_core/store/local_store.h"

namespace {

namespace fs = std::filesystem;
using namespace ledger_commands::market;

constexpr int kFiles = 500;
// Random bytes do not compress, so the package file stays just under its 10 MiB limit.
constexpr std::size_t kAssetBytes = (10u * 1024 * 1024 - 200 * 1024) / (kFiles - 2);

fs::path base() {
  return fs::temp_directory_path() / ("tarnwick-market-bench-" + std::to_string(::getpid()));
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct Fixture {
  fs::path folder;   // the unpacked package
  fs::path package;  // its package file
  fs::path ledger;
  std::unique_ptr<ledger_core::assets::LedgerAssets> assets;

  Fixture() {
    fs::remove_all(base());
    folder = base() / "src";
    std::mt19937_64 rng(7);
    write_file(folder / "manifest.json",
               R"({"id":"bench","name":"Bench","version":"1.0.0","apiVersion":1})");
    write_file(folder / "main.js", "export function activate() {}\n");
    std::string bytes(kAssetBytes, '\0');
    for (int i = 0; i < kFiles - 2; ++i) {
      for (auto& c : bytes) c = static_cast<char>(rng());
      // Appended: a literal prepended to a temporary draws a false -Wrestrict from GCC 12.
      write_file(folder / "assets" / std::string("f").append(std::to_string(i)).append(".bin"),
                 bytes);
    }
    package = base() / "bench.tarnplugin";
    auto packed = pack(folder, package, MarketConfig{});
    if (!packed) {
      std::fprintf(stderr, "pack failed: %s\n", packed.error().message.c_str());
      std::abort();
    }
    ledger = base() / "ledger";
    fs::create_directories(ledger);
    assets = std::make_unique<ledger_core::assets::LedgerAssets>(
        *ledger_core::store::LocalStore::create(ledger));
    std::atexit([] { fs::remove_all(base()); });
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_InstallPackageFile(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // Over the same version, so every round also parks and removes the previous one.
    auto got = install(*f.assets, MarketConfig{}, {"file", f.package.string()}, true, true, "cli");
    if (!got) state.SkipWithError(got.error().message.c_str());
  }
  state.counters["package_bytes"] = static_cast<double>(fs::file_size(f.package));
}
BENCHMARK(BM_InstallPackageFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExportInstalledFolder(benchmark::State& state) {
  Fixture& f = fixture();
  auto installed =
      install(*f.assets, MarketConfig{}, {"file", f.package.string()}, true, true, "cli");
  if (!installed) state.SkipWithError(installed.error().message.c_str());
  const fs::path out = base() / "export.tarnplugin";
  for (auto _ : state) {
    auto got = pack(f.ledger / ".ledger" / "plugins" / "bench", out, MarketConfig{});
    if (!got) state.SkipWithError(got.error().message.c_str());
  }
}
BENCHMARK(BM_ExportInstalledFolder)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
