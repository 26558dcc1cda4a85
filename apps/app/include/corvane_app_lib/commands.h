#pragma once

// The application's one shared state and its attached host: at most one `ostrel` process, the one
// that serves the open ledger, reached over a request connection and an event connection.
// Everything in the application that talks to the host goes through `lock_state` and
// `ensure_host`.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_app_lib/api_error.h"
#include "corvane_app_lib/app_handle.h"
#include "corvane_app_lib/process.h"
#include "ledger_core/result.h"
#include "ostrel/client.h"

namespace corvane_app_lib::commands {

using ledger_core::Result;
using ostrel::client::HostClient;
using ostrel::error::HostError;

// The reader of an attached host's events: a second connection read by the detached thread
// "ledger-events", which forwards every event to the webview. Destroying it stops the thread
// without waiting for it.
class EventBridge {
 public:
  EventBridge(std::shared_ptr<std::atomic<bool>> stop, ostrel::client::HostShutdown shutdown);
  EventBridge(EventBridge&&) noexcept = default;
  EventBridge& operator=(EventBridge&&) noexcept = default;
  ~EventBridge();

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::optional<ostrel::client::HostShutdown> shutdown_;
};

// The attached host. Destroying it kills and reaps a host this application started, closes the
// request connection and stops the event bridge, in that order; an adopted host is only
// disconnected and stops by itself once it has no client left.
struct AttachedHost {
  std::filesystem::path root;  // normalised
  std::optional<HostClient> client;
  std::optional<EventBridge> events;
  std::optional<process::Child> child;  // only when this application started the host

  AttachedHost(std::filesystem::path root, HostClient client, std::optional<EventBridge> events,
               std::optional<process::Child> child);
  AttachedHost(AttachedHost&&) noexcept = default;
  AttachedHost& operator=(AttachedHost&&) noexcept;
  ~AttachedHost();

  // After the host ended the request connection on purpose (its refusal of a line too long for
  // it), a fresh connection to the same host takes its place: the host is not lost, and nothing
  // else of it changes. A connection that cannot be made leaves the closed one, which the next
  // request finds closed.
  void renew_closed_client();

 private:
  void drop();
};

class AppState;

// How long the exit waits for the attached-host lock before it leaves the host as it is.
inline constexpr std::chrono::seconds kReleaseWait{2};

// The held attached-host lock and the slot behind it. A holder that leaves by an exception
// poisons the lock for the rest of the run. Whatever the holder did to the slot is published to
// the state's copy of the attached root when the guard goes.
class HostGuard {
 public:
  HostGuard(HostGuard&& other) noexcept;
  HostGuard& operator=(HostGuard&&) = delete;
  ~HostGuard();

  std::optional<AttachedHost>& slot() { return *slot_; }
  std::optional<AttachedHost>* operator->() { return slot_; }
  std::optional<AttachedHost>& operator*() { return *slot_; }

 private:
  friend class AppState;
  friend Result<HostGuard, ApiError> lock_state(AppState& state);
  HostGuard(AppState& state, std::unique_lock<std::timed_mutex> lock);

  std::unique_lock<std::timed_mutex> lock_;
  AppState* state_;
  std::optional<AttachedHost>* slot_;
  int exceptions_on_entry_;
};

class AppState {
 public:
  AppState() = default;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  ~AppState();

  // Stores the application handle once; later handles are discarded.
  void set_app_handle(std::shared_ptr<AppHandle> handle);
  // The stored handle, or null before the shell has set it.
  std::shared_ptr<AppHandle> app_handle() const;

  // The ledger root, as a caller passed it, whose jobs the scheduler runs.
  void set_scheduler_root(std::string root);
  std::optional<std::string> scheduler_root() const;

  // Drops the attached host, if any, at the application's exit; never waits long on a host. A
  // host this application started is killed first, without the attached-host lock, so that a
  // request waiting on it ends at once; then the slot is emptied if the lock comes within
  // kReleaseWait (a request on an adopted host that stopped answering may hold it longer: the
  // process then ends without waiting for it). From then on no host is attached or started.
  // Does nothing when the lock is poisoned.
  void release_host();
  // True once release_host was called.
  bool releasing() const { return releasing_.load(); }

  // True once a holder of the attached-host lock left it by an exception.
  bool host_lock_poisoned() const { return poisoned_.load(); }

  // The root of the attached host as the last holder of the attached-host lock left it, read
  // without that lock (so never waiting on a host): none when no host is attached.
  std::optional<std::filesystem::path> attached_root() const;

  // Remembers the host process this application started last, for release_host.
  void note_started_host(process::Child::Killer killer);

 private:
  friend class HostGuard;
  friend Result<HostGuard, ApiError> lock_state(AppState& state);
  void publish_attached_root(std::optional<std::filesystem::path> root);

  mutable std::mutex handle_mutex_;
  std::shared_ptr<AppHandle> handle_;

  mutable std::mutex scheduler_mutex_;
  std::optional<std::string> scheduler_root_;

  std::timed_mutex host_mutex_;
  std::atomic<bool> poisoned_{false};
  std::atomic<bool> releasing_{false};
  std::optional<AttachedHost> host_;

  // Never held while talking to a host.
  mutable std::mutex attached_mutex_;
  std::optional<std::filesystem::path> attached_root_;
  process::Child::Killer started_host_;
};

// Takes the attached-host lock; a poisoned lock answers state_unavailable. Not re-entrant.
Result<HostGuard, ApiError> lock_state(AppState& state);

// The root made absolute, "." and ".." resolved; an empty root is returned as given.
std::filesystem::path normalize_root(const std::filesystem::path& root);

// True when two normalised roots name the same folder, compared component by component; a
// trailing separator makes no difference ("/a/b/" is "/a/b").
bool same_root(const std::filesystem::path& a, const std::filesystem::path& b);

// A "ui" connection without scopes to the host of `root` (already normalised).
Result<HostClient, HostError> connect_ui(const std::filesystem::path& root);

// The host program to start: TARNWICK_HOST_BIN when it names an existing file, else "ostrel"
// beside this program, else (development builds only) the one in the build tree. The error is
// the "host_unavailable" message.
Result<std::filesystem::path, ApiError> find_host_binary();

// Makes the attached host serve `root`: keeps the attached host when it serves the same
// normalised root, else drops it and adopts a running host of the root or starts one and waits
// up to 5 s for it to listen. After any failure other than a poisoned lock no host is attached.
// Once the application exits (release_host) it attaches nothing: "state_unavailable".
// The caller must not hold the attached-host lock.
Result<void, ApiError> ensure_host(AppState& state, std::string_view root);

// Opens the event connection of the host of `root`, subscribes, emits "plugin-registry-reset" and
// starts the thread "ledger-events". None when any step fails; nothing is reported.
std::optional<EventBridge> spawn_event_bridge(AppState& state, const std::filesystem::path& root);

// True for the read failures that only mean that no event has arrived yet.
bool is_read_timeout(const ostrel::error::OsError& error);

}  // namespace corvane_app_lib::commands
