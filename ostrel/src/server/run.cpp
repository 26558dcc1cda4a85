#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "connections.h"
#include "ledger_core/json/writer.h"
#include "ledger_core/store/local_store.h"
#include "ledger_core/unicode.h"
#include "os.h"
#include "ostrel/device.h"
#include "ostrel/endpoint.h"
#include "ostrel/lock.h"
#include "ostrel/server/server.h"

namespace ostrel::server {

namespace fs = std::filesystem;
using error::HostError;
using error::OsError;
using ledger_core::make_unexpected;
using ledger_core::Result;

namespace {

constexpr std::string_view kUsage = "用法：ostrel --root <账本根目录>";
constexpr auto kStartGrace = std::chrono::seconds(10);
constexpr auto kLastClientGrace = std::chrono::seconds(1);
// A timed wait must stay representable once added to the clock; a century is never reached.
constexpr auto kLongestWait = std::chrono::milliseconds(std::chrono::hours(24 * 365 * 100));
// How long the listener rests after a passing accept failure (out of descriptors and the like).
constexpr auto kAcceptRest = std::chrono::milliseconds(100);
// Clients taken per turn, so a crowd at the door cannot hold up the open connections.
constexpr int kAcceptsPerTurn = 64;

// Poller keys of the host's own descriptors; connections use their ids.
constexpr std::uint64_t kListenerKey = ConnectionSet::kFirstOwnKey;
constexpr std::uint64_t kStopKey = ConnectionSet::kFirstOwnKey + 1;
constexpr std::uint64_t kSignalKey = ConnectionSet::kFirstOwnKey + 2;
constexpr std::uint64_t kWakeKey = ConnectionSet::kFirstOwnKey + 3;

void print_failure(const HostError& error) {
  nlohmann::ordered_json line = {
      {"error", {{"code", std::string(error.code())}, {"message", error.message()}}}};
  const std::string text = ledger_core::json::to_text(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

Result<std::string, OsError> fresh_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_unexpected(OsError::from_errno(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(64);
  for (unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  return token;
}

Result<std::string, OsError> write_token(const fs::path& state_dir) {
  auto token = fresh_token();
  if (!token) return token;
  if (auto made = transport::create_private_dirs(state_dir); !made)
    return make_unexpected(made.error());
  if (auto written = transport::write_private_file(endpoint::token_path(state_dir), *token);
      !written)
    return make_unexpected(written.error());
  return token;
}

std::optional<std::string> read_parser_config(const ledger_core::assets::LedgerAssets& assets) {
  auto value = assets.read_json("parser.json");
  if (!value || !*value || !(*value)->is_object()) return std::nullopt;
  const auto it = (*value)->find("provider");
  if (it == (*value)->end() || !it->is_string()) return std::nullopt;
  std::string provider = it->get<std::string>();
  if (provider.empty()) return std::nullopt;
  return provider;
}

std::string app_version_from_env() {
  const char* value = std::getenv("TARNWICK_APP_VERSION");
  if (value == nullptr || *value == '\0' || !ledger_core::unicode::is_valid_utf8(value))
    return "0.1.0";
  return value;
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return ledger_core::unicode::to_utf8_lossy(value);
}

// Logs the first failure of each kind (the type of what was thrown): a body that fails alike each
// time it runs must not fill the log.
void log_thread_failure(const std::type_info& kind, const char* what) noexcept {
  static std::mutex mu;
  static std::array<const std::type_info*, 16> seen{};
  static std::size_t kinds = 0;
  {
    std::lock_guard lock(mu);
    for (std::size_t i = 0; i < kinds; ++i)
      if (*seen[i] == kind) return;
    // Past the bound every new kind is logged each time: too many kinds to remember is news.
    if (kinds < seen.size()) seen[kinds++] = &kind;
  }
  std::fprintf(stderr, "后台线程任务失败：%s\n", what);
  std::fflush(stderr);
}

}  // namespace

void start_thread(std::function<void()> body) {
  try {
    // Nothing thrown may leave the thread: a failing task just ends, and is logged.
    std::thread([body = std::move(body)]() noexcept {
      try {
        body();
      } catch (const std::exception& e) {
        log_thread_failure(typeid(e), e.what());
      } catch (...) {
        log_thread_failure(typeid(void), "未知错误");
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the task does not run; the host keeps serving.
  }
}

std::variant<std::string, CommandLineExit> parse_command_line(
    const std::vector<std::string>& args) {
  std::optional<std::string> root;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--root") {
      if (i + 1 < args.size()) {
        root = args[++i];
      } else {
        root.reset();
      }
    } else if (arg == "--help" || arg == "-h") {
      return CommandLineExit{0, std::string(kUsage) + "\n", ""};
    } else {
      return CommandLineExit{2, "", "未知参数：" + arg + "\n"};
    }
  }
  if (!root) return CommandLineExit{2, "", "缺少 --root\n"};
  return *root;
}

std::uint64_t watch_interval_ms(const std::optional<std::string>& value) {
  constexpr std::uint64_t kDefault = 1000;
  if (!value) return kDefault;
  std::string_view text = *value;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return kDefault;
  std::uint64_t out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefault;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (out > (UINT64_MAX - digit) / 10) return kDefault;
    out = out * 10 + digit;
  }
  return out;
}

std::int64_t plugin_deadline_ms(const std::optional<std::string>& value) {
  if (!value || value->empty() || value->size() > 6) return 0;
  std::int64_t ms = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return 0;
    ms = ms * 10 + (c - '0');
  }
  if (ms == 0) return 0;
  return std::max<std::int64_t>(ms, kPluginDeadlineFloorMs);
}

std::chrono::milliseconds watch_wait(std::uint64_t interval_ms) {
  if (interval_ms >= static_cast<std::uint64_t>(kLongestWait.count())) return kLongestWait;
  return std::chrono::milliseconds(static_cast<std::int64_t>(interval_ms));
}

void spawn_lifecycle(std::shared_ptr<HostState> state, std::shared_ptr<sync::StopFlag> stop) {
  start_thread([state, stop] {
    if (!stop->wait_for(kStartGrace) && state->clients.load() == 0) stop->set();
  });
  auto notices = state->take_lifecycle_receiver();
  if (!notices) return;
  auto rx = std::make_shared<sync::QueueReceiver<bool>>(std::move(*notices));
  start_thread([state, stop, rx] {
    for (;;) {
      rx->recv();
      // A client that arrives within the grace keeps the host; the check sees only the count.
      if (stop->wait_for(kLastClientGrace)) return;
      if (state->clients.load() == 0) {
        stop->set();
        return;
      }
    }
  });
}

void spawn_ledger_watcher(std::shared_ptr<HostState> state, std::shared_ptr<sync::StopFlag> stop,
                          std::chrono::milliseconds interval) {
  if (interval.count() == 0) return;
  start_thread([state, stop, interval] {
    while (!stop->wait_for(interval)) {
      // A folder put in the ledger's place is not this host's to read.
      if (!state->check_folder()) continue;
      auto reloaded = state->with_bus(
          [](ledger_commands::bus::CommandBus& bus) { return bus.reload_if_externally_changed(); });
      // Failures are left for the next interval; the ledger stays as loaded.
      if (reloaded && *reloaded) state->broadcast("ledger.changed", {{"source", "external"}});
    }
  });
}

int run_with(const std::string& root_text, HostOptions options) {
  const fs::path root = endpoint::normalize_root(fs::path(root_text));
  const std::string identity = endpoint::identity(root);
  const fs::path state_dir = options.state_dir ? *options.state_dir : device::state_dir(root);
  std::shared_ptr<const ledger_core::store::StoreProvider> provider =
      options.store_provider ? options.store_provider
                             : std::make_shared<ledger_core::store::LocalStoreProvider>();
  const std::string app_version =
      options.app_version ? *options.app_version : app_version_from_env();

  auto store = provider->open(fs::path(identity));
  if (!store) {
    print_failure(HostError(OsError::custom(error::IoErrorKind::Other, store.error().message)));
    return 1;
  }
  if (auto made = transport::create_private_dirs(state_dir); !made) {
    print_failure(HostError(made.error()));
    return 1;
  }
  auto lock = lock::HostLock::acquire(state_dir);
  if (!lock) {
    print_failure(lock.error());
    return lock.error().kind() == HostError::Kind::LedgerLocked ? 4 : 1;
  }
  // The state folder is named after the root's text; the folder itself is locked too, so a
  // link, a bind mount or another spelling of the path cannot start a second host for it.
  auto folder_lock = lock::HostLock::hold_folder((*store)->root());
  if (!folder_lock) {
    print_failure(folder_lock.error());
    return folder_lock.error().kind() == HostError::Kind::LedgerLocked ? 4 : 1;
  }
  auto token = write_token(state_dir);
  if (!token) {
    print_failure(HostError(token.error()));
    return 1;  // the lock goes with `lock`
  }
  auto listener = transport::platform::Listener::bind(endpoint::default_runtime_dir(), identity);
  if (!listener) {
    ::unlink(endpoint::token_path(state_dir).c_str());
    print_failure(HostError(listener.error()));
    return 1;
  }

  ledger_core::assets::LedgerAssets assets(*store);
  auto configured = read_parser_config(assets);
  ledger_commands::market::MarketConfig market;
  market.app_version = app_version;
  market.platform = ledger_commands::descriptor::Platform::Desktop;
  auto bus = ledger_commands::bus::CommandBus().with_store_provider(provider).with_market(market);
  // Shown as text: bytes of the folder's name that are not UTF-8 are replaced.
  const std::string endpoint_text = ledger_core::unicode::to_utf8_lossy(listener->endpoint());
  auto state = std::make_shared<HostState>(HostState::Init{
      root, state_dir, endpoint_text, std::move(assets), provider, std::move(bus),
      std::move(configured), std::move(*folder_lock),
      headless::limits_within(
          std::chrono::milliseconds(plugin_deadline_ms(env_text("TARNWICK_PLUGIN_DEADLINE_MS"))))});

  {
    nlohmann::ordered_json ready = {{"apiVersion", protocol::kApiVersion},
                                    {"endpoint", endpoint_text},
                                    {"event", "host.ready"},
                                    {"pid", static_cast<std::uint32_t>(::getpid())},
                                    {"root", ledger_core::unicode::to_utf8_lossy(root.native())}};
    const std::string line = ledger_core::json::to_text(ready) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

  auto stop_fd = os::WakeFd::create();
  auto inbox_fd = os::WakeFd::create();
  auto poller = os::Poller::create();
  if (!stop_fd || !inbox_fd || !poller) {
    print_failure(HostError(!stop_fd    ? stop_fd.error()
                            : !inbox_fd ? inbox_fd.error()
                                        : poller.error()));
    ::unlink(endpoint::token_path(state_dir).c_str());
    return 1;
  }
  auto stop_wake = std::make_shared<os::WakeFd>(std::move(*stop_fd));
  auto stop = std::make_shared<sync::StopFlag>([stop_wake] { stop_wake->wake(); });
  // Signals are blocked before any thread starts; they arrive at the accept loop as a readable
  // descriptor.
  auto signals = os::block_stop_signals();
  spawn_lifecycle(state, stop);
  spawn_ledger_watcher(state, stop, watch_wait(watch_interval_ms(env_text("TARNWICK_WATCH_MS"))));

  ConnectionSet connections(state, *token, *poller, std::move(*inbox_fd));
  int status = 0;
  bool serving = signals.has_value();  // no way to watch for an interrupt: stop at once
  for (const auto& [fd, key] :
       {std::pair{listener->native_handle(), kListenerKey}, std::pair{stop_wake->fd(), kStopKey},
        std::pair{connections.wake_fd(), kWakeKey},
        std::pair{signals ? *signals : -1, kSignalKey}}) {
    if (fd < 0 || !serving) continue;
    if (auto watched = poller->watch(fd, key, true, false); !watched) {
      print_failure(HostError(watched.error()));
      status = 1;
      serving = false;
    }
  }
  // What a client the host has no descriptor for reads before its connection ends.
  const auto turned_away = [](const OsError& shortage) {
    return protocol::to_line(protocol::write_response(
        protocol::line_error("host_unavailable", "宿主暂时无法接受新连接：" + shortage.text)));
  };
  bool resting = false;
  auto resting_until = std::chrono::steady_clock::now();
  std::vector<os::Poller::Ready> ready;
  while (serving) {
    auto timeout = std::chrono::milliseconds(-1);
    if (connections.has_more()) {
      timeout = std::chrono::milliseconds(0);
    } else if (resting) {
      timeout = std::max(std::chrono::milliseconds(0),
                         std::chrono::duration_cast<std::chrono::milliseconds>(
                             resting_until - std::chrono::steady_clock::now()) +
                             std::chrono::milliseconds(1));
    }
    if (auto waited = poller->wait(ready, timeout); !waited) {
      print_failure(HostError(waited.error()));
      status = 1;
      break;
    }
    for (const auto& r : ready) {
      if (r.key == kSignalKey) {
        os::read_signal(*signals);
        serving = false;
      } else if (r.key == kStopKey) {
        stop_wake->drain();
        if (stop->is_set()) serving = false;
      } else if (r.key == kWakeKey) {
        connections.on_wake();
      } else if (r.key == kListenerKey) {
        for (int n = 0; n < kAcceptsPerTurn; ++n) {
          auto client = listener->accept_ready(turned_away);
          if (!client) {
            if (!transport::platform::accept_failure_passes(client.error())) {
              // The token stays: the failure line tells the starter what happened.
              print_failure(HostError(client.error()));
              return 1;
            }
            // Out of descriptors or memory for now, and not even one client could be told: the
            // clients wait in the queue while the open connections go on.
            poller->forget(listener->native_handle());
            resting = true;
            resting_until = std::chrono::steady_clock::now() + kAcceptRest;
            break;
          }
          if (!*client) break;
          state->clients.fetch_add(1);
          connections.add(state->next_connection_id.fetch_add(1), std::move(**client));
        }
      } else {
        connections.on_ready(r);
      }
    }
    if (resting && std::chrono::steady_clock::now() >= resting_until) {
      resting = false;
      (void)poller->watch(listener->native_handle(), kListenerKey, true, false);
    }
    connections.go_on();
  }
  stop->set();  // ends the watcher
  ::unlink(endpoint::token_path(state_dir).c_str());
  return status;
}

int main_entry(int argc, char** argv) {
  transport::ignore_sigpipe();
  // Block the stop signals before any thread exists, so every thread inherits the mask and only
  // the accept loop sees them.
  os::block_stop_signal_mask();
  // Every idle connection holds a descriptor: allow as many as the system lets this user have.
  os::raise_descriptor_limit();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = parse_command_line(args);
  if (auto* exit = std::get_if<CommandLineExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->status;
  }
  try {
    return run_with(std::get<std::string>(parsed), HostOptions{});
  } catch (const std::exception& e) {
    print_failure(HostError(HostError::Unavailable{e.what()}));
    return 1;
  }
}

}  // namespace ostrel::server
