// The headless plugin runtime: starting it over a ledger with ten small plugins (engine set-up,
// prelude, discovery, ten module loads and activations), and one trivial command's round trip
// from a caller thread through the engine thread and back.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ostrel/headless/runtime.h"

namespace {

namespace fs = std::filesystem;
using ostrel::headless::HeadlessRuntime;

// A ledger folder with `count` headless plugins, each registering two commands.
class PluginFolder {
 public:
  explicit PluginFolder(int count) {
    std::string tmpl = (fs::temp_directory_path() / "headless-bench-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    write(root_ / ".ledger" / "plugins.json", R"({"enabled": true, "disabled": []})");
    for (int i = 0; i < count; ++i) {
      // Appended: a literal prepended to a temporary draws a false -Wrestrict from GCC 12.
      const std::string id = std::string("p").append(std::to_string(i));
      const fs::path dir = root_ / ".ledger" / "plugins" / id;
      write(dir / "manifest.json", R"({"id":")" + id + R"(","name":"Plugin )" + id +
                                       R"(","version":"1.0.0","apiVersion":1,"headless":true})");
      write(dir / "main.js",
            "export function activate(ctx) {\n"
            "  ctx.commands.register({id: 'ping', title: 'Ping', headless: true}, (input) => "
            "input);\n"
            "  ctx.commands.register({id: 'info', title: 'Info', headless: true},\n"
            "    async () => ({plugin: '" +
                id +
                "', api: ctx.apiVersion}));\n"
                "}\n");
    }
  }
  ~PluginFolder() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  fs::path root_;
};

void BM_StartWithTenPlugins(benchmark::State& state) {
  PluginFolder folder(10);
  for (auto _ : state) {
    auto runtime =
        HeadlessRuntime::start(folder.root(), std::make_shared<ostrel::headless::LockedBus>());
    if (!runtime || (*runtime)->commands().size() != 20) {
      state.SkipWithError("runtime did not load the ten plugins");
      break;
    }
    benchmark::DoNotOptimize(runtime);
  }
}
BENCHMARK(BM_StartWithTenPlugins)->Unit(benchmark::kMillisecond);

void BM_TrivialCommandRoundTrip(benchmark::State& state) {
  PluginFolder folder(10);
  auto runtime =
      HeadlessRuntime::start(folder.root(), std::make_shared<ostrel::headless::LockedBus>());
  if (!runtime) {
    state.SkipWithError("runtime did not start");
    return;
  }
  const nlohmann::json input{{"n", 1}};
  for (auto _ : state) {
    auto response = (*runtime)->execute("plugin.p3.ping", input, std::nullopt);
    if (!response.ok) {
      state.SkipWithError("command failed");
      break;
    }
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_TrivialCommandRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
