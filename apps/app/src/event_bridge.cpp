#include <pthread.h>

#include <system_error>
#include <thread>

#include "corvane_app_lib/commands.h"

namespace corvane_app_lib::commands {

namespace {

// The webview's name for a host event; every event without a name of its own travels as
// "ledger-changed" {"data", "event"}.
void forward(AppHandle& app, ostrel::protocol::EventMessage event) {
  if (event.event == "approval.request") {
    (void)app.emit("approval-request", event.data);
  } else if (event.event == "plugin.invoke") {
    (void)app.emit("plugin-invoke", event.data);
  } else if (event.event == "parser.invoke") {
    (void)app.emit("parser-invoke", event.data);
  } else {
    nlohmann::json payload = nlohmann::json::object();
    payload["data"] = std::move(event.data);
    payload["event"] = std::move(event.event);
    (void)app.emit("ledger-changed", payload);
  }
}

void read_events(HostClient client, std::shared_ptr<AppHandle> app,
                 std::shared_ptr<std::atomic<bool>> stop) noexcept {
  pthread_setname_np(pthread_self(), "ledger-events");
  while (!stop->load()) {
    auto event = client.read_event();
    if (!event) {
      const auto* io = event.error().io_error();
      if (io != nullptr && is_read_timeout(*io)) continue;
      return;
    }
    try {
      forward(*app, std::move(*event));
    } catch (...) {
      // An event that cannot be delivered is dropped like a failed emit; the bridge goes on.
    }
  }
}

}  // namespace

bool is_read_timeout(const ostrel::error::OsError& error) {
  return error.kind == ostrel::error::IoErrorKind::WouldBlock ||
         error.kind == ostrel::error::IoErrorKind::TimedOut;
}

EventBridge::EventBridge(std::shared_ptr<std::atomic<bool>> stop,
                         ostrel::client::HostShutdown shutdown)
    : stop_(std::move(stop)), shutdown_(std::move(shutdown)) {}

EventBridge::~EventBridge() {
  if (!stop_) return;  // moved from
  stop_->store(true);
  // The host answers the close request and ends the connection, which ends the reading thread
  // even while it is blocked in a read.
  if (shutdown_) shutdown_->close();
}

std::optional<EventBridge> spawn_event_bridge(AppState& state, const std::filesystem::path& root) {
  std::shared_ptr<AppHandle> app = state.app_handle();
  if (!app) return std::nullopt;
  auto client = connect_ui(root);
  if (!client) return std::nullopt;
  if (!client->subscribe()) return std::nullopt;
  (void)app->emit("plugin-registry-reset", nlohmann::json::object());
  auto shutdown = client->shutdown_handle();
  if (!shutdown) return std::nullopt;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread(read_events, std::move(*client), app, stop).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  return EventBridge(std::move(stop), std::move(*shutdown));
}

}  // namespace corvane_app_lib::commands
