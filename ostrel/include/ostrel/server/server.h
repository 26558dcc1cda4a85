#pragma once

// The host program: command line, start-up, the accept loop that also serves every connection,
// the request methods, idle stop and the outside-change watcher.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ledger_commands/descriptor.h"
#include "ledger_core/store/store.h"
#include "ostrel/protocol.h"
#include "ostrel/server/state.h"
#include "ostrel/transport.h"

namespace ostrel::server {

// ---------------------------------------------------------------------------------------------
// Command line

struct CommandLineExit {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};
// The root to serve, or what to print and the status to end with.
std::variant<std::string, CommandLineExit> parse_command_line(const std::vector<std::string>& args);

// ---------------------------------------------------------------------------------------------
// Start-up

struct HostOptions {
  std::optional<std::filesystem::path> state_dir;
  std::shared_ptr<const ledger_core::store::StoreProvider> store_provider;
  std::optional<std::string> app_version;
};

// Serves `root` until the host stops; returns the exit status (0 stopped, 1 failure, 4 locked).
// Prints the ready line on standard output and a failure line on standard error.
int run_with(const std::string& root, HostOptions options);

// The whole program: signals, command line, run_with. Returns the exit status.
int main_entry(int argc, char** argv);

// ---------------------------------------------------------------------------------------------
// Connections

// What one connection has said about itself.
struct ConnectionState {
  std::string client_name = "ui";
  std::vector<Scope> hello_scopes;
  bool authenticated = false;
  bool subscribed = false;
};

// One request of a connection: the hello gate, the methods, the user-interface-only rule. Its
// one answer goes to `reply`, at once or when what the request waits for ends (the request then
// holds no thread meanwhile). May change `conn` before it returns.
void handle_request(HostState& state, const protocol::Request& request, std::string_view token,
                    std::uint64_t connection_id, ConnectionState& conn, const EventSender& direct,
                    const Reply& reply);
// The same, with the calling thread waiting for the answer.
CommandResponse handle_request(HostState& state, const protocol::Request& request,
                               std::string_view token, std::uint64_t connection_id,
                               ConnectionState& conn, const EventSender& direct);

// ---------------------------------------------------------------------------------------------
// Idle stop and the outside-change watcher

// The watcher interval from TARNWICK_WATCH_MS: unset → 1000; an unsigned decimal with at most a
// leading "+" → its value (0 switches the watcher off); anything else → 1000.
std::uint64_t watch_interval_ms(const std::optional<std::string>& value);
// The interval as a wait: one too long to wait for (hundreds of years) is the longest wait,
// which in practice never ends.
std::chrono::milliseconds watch_wait(std::uint64_t interval_ms);

// The plugins' deadline from TARNWICK_PLUGIN_DEADLINE_MS, which may only shorten the headless
// plugins' activation and command deadlines: unset, empty, 0 or not an unsigned decimal of at
// most six digits → 0 (the deadlines stay); a value below the floor → the floor.
// The floor leaves a plugin's activation time to load its script even on a busy machine.
inline constexpr std::int64_t kPluginDeadlineFloorMs = 1000;
std::int64_t plugin_deadline_ms(const std::optional<std::string>& value);

// Runs `body` on a thread of its own, left to end by itself. What the body throws ends only that
// thread and is logged on standard error, the first time for each kind (type) of failure. Without
// a thread the body does not run.
void start_thread(std::function<void()> body);

// Sets `stop` when nobody connected within 10 s of start, and 1 s after the last client left
// unless another arrived meanwhile.
void spawn_lifecycle(std::shared_ptr<HostState> state, std::shared_ptr<sync::StopFlag> stop);
// Reloads a loaded ledger whose journal changed outside the host every interval and announces
// it; nothing with interval 0. Ends when `stop` is set.
void spawn_ledger_watcher(std::shared_ptr<HostState> state, std::shared_ptr<sync::StopFlag> stop,
                          std::chrono::milliseconds interval);

}  // namespace ostrel::server
