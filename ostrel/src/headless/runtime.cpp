#include "ostrel/headless/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include "headless/engine.h"
#include "headless/files.h"
#include "ledger_core/json/reader.h"
#include "ledger_core/json/writer.h"
#include "ostrel/headless/discovery.h"

namespace ostrel::headless {

namespace fs = std::filesystem;
using ledger_commands::bus::CommandResponse;
using ledger_commands::error::CommandError;
using ledger_core::make_unexpected;

namespace {

struct Loaded {
  CommandTable commands;
  std::vector<std::string> errors;
};
// One plugin's load has ended; more are to come.
struct Progress {};
using ReadyReport = std::variant<Loaded, std::string, Progress>;

CommandResponse failure(std::string_view code, std::string message) {
  return CommandResponse::failure(CommandError::make(code, message));
}

// The text of main.js, or the activation failure that reading it gives. It is read through
// `assets`, without following any link below the ledger root.
ledger_core::Result<std::string, std::string> read_script(
    const ledger_core::assets::LedgerAssets& assets, const fs::path& dir) {
  const fs::path path = dir / "main.js";
  auto bytes = assets.store()->read_placed(
      fs::path(".ledger") / "plugins" / dir.filename() / "main.js", kScriptLimit);
  if (!bytes) return make_unexpected("无法读取 " + path.string() + "：" + bytes.error().message);
  if (bytes->size() > kScriptLimit)
    return make_unexpected("脚本超过 " + std::to_string(kScriptLimit) + " 字节");
  if (ledger_core::json::utf8_error(*bytes))
    return make_unexpected("无法读取 " + path.string() + "：stream did not contain valid UTF-8");
  return std::move(*bytes);
}

// Loads every enabled headless plugin in id order; the registrations of plugins whose activation
// succeeded form the command table.
Loaded load_plugins(Engine& engine, PendingRegistrations& pending, const RuntimeLimits& limits,
                    const Channel<ReadyReport>::Sender& ready) {
  Loaded loaded;
  const auto assets = engine.host().assets();
  if (!assets) {
    loaded.errors.push_back("无法读取插件目录：" + assets.error());
    return loaded;
  }
  const auto gate = read_load_gate(*assets);
  if (!gate.enabled) return loaded;
  auto entries = scan_plugins(*assets);
  if (!entries) {
    loaded.errors.push_back(entries.error());
    return loaded;
  }
  for (const auto& entry : *entries) {
    // Nobody waits for the outcome any more: stop early.
    if (!ready.receiver_alive() || engine.stopping()) return loaded;
    if (switched_off(gate, entry.id)) continue;
    {
      std::lock_guard<std::mutex> guard(pending.mutex);
      pending.descriptors.clear();
      pending.bytes = 0;
    }
    bool settled = true;
    auto activated = read_script(*assets, entry.dir).and_then([&](const std::string& source) {
      const auto deadline = Clock::now() + limits.activation;
      engine.set_deadline(deadline);
      auto done = engine.activate_plugin(entry.id, source, deadline);
      settled = engine.settle();
      engine.set_deadline(std::nullopt);
      return done;
    });
    std::vector<ledger_commands::descriptor::CommandDescriptor> queued;
    {
      std::lock_guard<std::mutex> guard(pending.mutex);
      queued.swap(pending.descriptors);
    }
    if (!settled) throw std::runtime_error("left-over jobs do not end");
    // The one waiting for the start gives each plugin its own time.
    if (!ready.send(Progress{})) return loaded;
    if (!activated) {
      std::string message = "插件 " + entry.id + " 激活失败：" + activated.error();
      // A log that cannot be written must not stop the loading.
      (void)append_host_log(*assets, entry.id, "error", message, "null");
      loaded.errors.push_back(std::move(message));
      continue;
    }
    engine.host().mark_loaded(entry.id);
    for (auto& descriptor : queued) {
      if (loaded.commands.contains(descriptor.id)) {
        loaded.errors.push_back("headless 命令 id 重复：" + descriptor.id);
        continue;
      }
      std::string id = descriptor.id;
      loaded.commands.emplace(std::move(id), HeadlessCommand{std::move(descriptor), entry.id});
    }
  }
  return loaded;
}

// The first escape of a lone surrogate in a JSON text (a code unit from D800 to DFFF without the
// other half of its pair), which no UTF-8 text can hold; none when there is none.
std::optional<std::string> lone_surrogate(std::string_view text) {
  auto unit_at = [&](std::size_t at) -> std::optional<unsigned> {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
    unsigned unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
      const char c = text[i];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return std::nullopt;
      unit = unit * 16 + static_cast<unsigned>(digit);
    }
    return unit;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') continue;
    const auto unit = unit_at(i);
    if (!unit) {
      ++i;  // the escaped character
      continue;
    }
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      const auto low = unit_at(i + 6);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        i += 11;
        continue;
      }
    }
    if (*unit >= 0xD800 && *unit <= 0xDFFF) return std::string(text.substr(i, 6));
    i += 5;
  }
  return std::nullopt;
}

// The answer of a handler's result text: the value it holds, or null for text that is not JSON. A
// value nested deeper than it can be written for a client (in a job's record, three levels down)
// is refused, as one deeper than the reader takes at all; so is one holding a lone surrogate,
// which no client could read, as the window refuses such a text.
CommandResponse result_response(const std::string& text) {
  constexpr std::size_t kResultLevels = ledger_core::json::max_nesting(3);
  if (auto lone = lone_surrogate(text)) {
    return failure("invalid_argument",
                   "插件结果含有不成对的 UTF-16 代理项：" + *lone);
  }
  auto data = ledger_core::json::parse(text);
  if ((data && ledger_core::json::nesting_depth(*data) > kResultLevels) ||
      (!data && data.error().kind == ledger_core::json::Error::Kind::TooDeep)) {
    return failure("invalid_argument",
                   "插件结果嵌套过深：最多 " + std::to_string(kResultLevels) + " 层");
  }
  return CommandResponse::success(data ? std::move(*data) : nlohmann::json(nullptr));
}

// Runs one request with the plugin's identity and the command deadline in force; the answer is
// sent before the jobs the command left are settled. False when the engine cannot be used any
// more.
bool run_command(Engine& engine, const CommandTable& commands, ExecuteRequest& request,
                 const RuntimeLimits& limits) {
  auto command = commands.find(request.id);
  if (command == commands.end()) {
    request.reply.send(failure("command_unavailable", "headless 命令未加载：" + request.id));
    return true;
  }
  const auto deadline = Clock::now() + limits.command;
  engine.set_deadline(deadline);
  CommandResponse response;
  try {
    auto result = engine.execute(command->second.plugin_id, request.id,
                                 ledger_core::json::to_text(request.input),
                                 request.job_id, deadline);
    response = result ? result_response(*result)
                      : failure(result.error().code, std::move(result.error().message));
  } catch (const std::exception& e) {
    // The host's own work for the command (its memory above all) failed: the command fails.
    response = failure("plugin_error", std::string("插件结果无法处理：") + e.what());
  }
  request.reply.send(std::move(response));
  const bool settled = engine.settle();
  engine.set_deadline(std::nullopt);
  return settled;
}

void run_thread(fs::path root, BusRunner bus, Channel<Request>::Receiver requests,
                Channel<ReadyReport>::Sender ready, RuntimeLimits limits,
                std::shared_ptr<Interruption> interruption,
                std::shared_ptr<ledger_core::store::Store> store) noexcept {
  try {
    pthread_setname_np(pthread_self(), "ledger-headless");
    auto pending = std::make_shared<PendingRegistrations>();
    auto engine =
        Engine::create(root, std::move(bus), pending, std::move(interruption), std::move(store));
    if (!engine) {
      ready.send(std::move(engine.error()));
      return;
    }
    Loaded loaded = load_plugins(**engine, *pending, limits, ready);
    const CommandTable commands = loaded.commands;
    if (!ready.send(std::move(loaded))) return;
    ready.reset();

    while (auto request = requests.recv()) {
      if (std::holds_alternative<ShutdownRequest>(*request)) break;
      auto& execute = std::get<ExecuteRequest>(*request);
      // A caller that stopped waiting before its turn came gets nothing run for it.
      if (!execute.reply.receiver_alive()) continue;
      if (!run_command(**engine, commands, execute, limits)) break;
    }
  } catch (const std::exception& e) {
    // The thread ends; callers see the closed channel as a stopped runtime.
    std::fprintf(stderr, "headless 运行时已停止：%s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "headless 运行时已停止：未知错误\n");
  }
}

// The engine thread's stack. The engine stops script recursion at its own limit of 1 MiB below
// where the thread started, and the natives a plugin calls run further down the same stack; a
// thread of the system's default size would have only what the process's stack limit gives
// (ulimit -s), which may be less, and deep plugin recursion would then crash the host.
constexpr std::size_t kEngineThreadStack = std::size_t{8} << 20;

// Starts `body` on a detached thread with the engine's stack size; the system's error text when
// the thread cannot be started.
template <class F>
ledger_core::Result<void, std::string> start_detached(F&& body) {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) return make_unexpected(system_text(rc));
  auto task = std::make_unique<std::decay_t<F>>(std::forward<F>(body));
  int rc = ::pthread_attr_setstacksize(&attr, kEngineThreadStack);
  if (rc == 0) rc = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (rc == 0) {
    rc = ::pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
          std::unique_ptr<std::decay_t<F>> run(static_cast<std::decay_t<F>*>(arg));
          (*run)();
          return nullptr;
        },
        task.get());
  }
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return make_unexpected(system_text(rc));
  (void)task.release();  // the thread owns it now
  return {};
}

}  // namespace

RuntimeLimits limits_within(std::chrono::milliseconds deadline) {
  RuntimeLimits limits;
  // Time for an interrupted engine to unwind and answer, so a caller's wait ends after the deadline.
  constexpr auto kMargin = std::chrono::milliseconds(5000);
  if (deadline.count() <= 0) return limits;
  limits.activation = std::min(limits.activation, deadline);
  limits.command = std::min(limits.command, deadline);
  limits.ready = std::min(limits.ready, limits.activation + kMargin);
  limits.caller = std::min(limits.caller, limits.command + kMargin);
  return limits;
}

bool ThreadGate::enter(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!left_.wait_for(lock, limit, [&] { return !taken_; })) return false;
  taken_ = true;
  return true;
}

void ThreadGate::leave() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    taken_ = false;
  }
  left_.notify_all();
}

ledger_core::Result<std::shared_ptr<HeadlessRuntime>, std::string> HeadlessRuntime::start(
    const fs::path& root, SharedBus bus, RuntimeLimits limits, std::shared_ptr<ThreadGate> gate,
    std::shared_ptr<ledger_core::store::Store> store) {
  return start(root, locked_bus_runner(std::move(bus)), limits, std::move(gate), std::move(store));
}

ledger_core::Result<std::shared_ptr<HeadlessRuntime>, std::string> HeadlessRuntime::start(
    const fs::path& root, BusRunner bus, RuntimeLimits limits, std::shared_ptr<ThreadGate> gate,
    std::shared_ptr<ledger_core::store::Store> store) {
  if (!gate) gate = std::make_shared<ThreadGate>();
  // An earlier runtime's thread is interrupted once its last handle goes, and ends soon after;
  // one that does not end in time (a command still holds it) fails this start, and the next need
  // tries again.
  if (!gate->enter(limits.stopping)) return make_unexpected(std::string("headless 运行时启动超时"));
  auto [request_tx, request_rx] = Channel<Request>::make();
  auto [ready_tx, ready_rx] = Channel<ReadyReport>::make();
  auto interruption = std::make_shared<Interruption>();
  auto started = start_detached([root, bus = std::move(bus), request_rx = std::move(request_rx),
                                 ready_tx = std::move(ready_tx), limits, interruption, gate,
                                 store = std::move(store)]() mutable {
    run_thread(root, std::move(bus), std::move(request_rx), std::move(ready_tx), limits,
               interruption, std::move(store));
    // Everything of the engine is gone: the next runtime may start.
    gate->leave();
  });
  if (!started) {
    gate->leave();
    return make_unexpected(std::string("无法启动 headless 运行时：") + started.error());
  }
  // Each plugin's load ends within its activation deadline: the wait starts anew after each, so
  // that slow plugins fail alone instead of making every plugin unavailable.
  std::optional<ReadyReport> report;
  while ((report = ready_rx.recv_for(limits.ready)) && std::holds_alternative<Progress>(*report)) {
  }
  if (!report) {
    // A plugin still loading is interrupted, so the thread ends now rather than at its deadline.
    interruption->stop();
    return make_unexpected(std::string("headless 运行时启动超时"));
  }
  if (auto* error = std::get_if<std::string>(&*report)) return make_unexpected(std::move(*error));
  auto& loaded = std::get<Loaded>(*report);
  return std::shared_ptr<HeadlessRuntime>(
      new HeadlessRuntime(std::move(request_tx), std::move(loaded.errors),
                          std::move(loaded.commands), limits, std::move(interruption)));
}

HeadlessRuntime::HeadlessRuntime(Channel<Request>::Sender sender, std::vector<std::string> errors,
                                 CommandTable commands, RuntimeLimits limits,
                                 std::shared_ptr<Interruption> interruption)
    : sender_(std::move(sender)),
      errors_(std::move(errors)),
      commands_(std::move(commands)),
      limits_(limits),
      interruption_(std::move(interruption)) {}

HeadlessRuntime::~HeadlessRuntime() {
  // Nobody holds the runtime any more, so nobody waits for what its thread runs now: whatever
  // script code is running (a command whose caller gave up, say) is interrupted at once and the
  // thread ends instead of running on until its deadline.
  interruption_->stop();
  sender_.send(ShutdownRequest{});
}

CommandResponse HeadlessRuntime::execute(std::string_view id, nlohmann::json input,
                                         std::optional<std::uint64_t> job_id) const {
  auto [reply_tx, reply_rx] = Channel<CommandResponse>::make();
  if (!sender_.send(ExecuteRequest{std::string(id), std::move(input), job_id, std::move(reply_tx)}))
    return failure("command_unavailable", "headless 运行时已停止");
  auto answer = reply_rx.recv_for(limits_.caller);
  if (!answer) return failure("plugin_error", "headless 插件命令超时：" + std::string(id));
  return std::move(*answer);
}

std::optional<ledger_commands::descriptor::CommandDescriptor> HeadlessRuntime::descriptor(
    std::string_view id) const {
  auto it = commands_.find(id);
  if (it == commands_.end()) return std::nullopt;
  return it->second.descriptor;
}

std::optional<std::string> HeadlessRuntime::plugin_id(std::string_view id) const {
  auto it = commands_.find(id);
  if (it == commands_.end()) return std::nullopt;
  return it->second.plugin_id;
}

std::vector<ledger_commands::descriptor::CommandDescriptor> HeadlessRuntime::visible_to(
    const ledger_commands::context::CommandContext& caller) const {
  std::vector<ledger_commands::descriptor::CommandDescriptor> visible;
  for (const auto& [id, command] : commands_) {
    const auto& scopes = command.descriptor.scopes;
    if (std::all_of(scopes.begin(), scopes.end(), [&](auto s) { return caller.allows(s); }))
      visible.push_back(command.descriptor);
  }
  return visible;
}

}  // namespace ostrel::headless
