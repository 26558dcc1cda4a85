/*
 * Keeps the application's one attachment to a ledger host: a client, an event bridge and, if the
 * host was started here, its process. Command code reaches that slot through the HostGuard from
 * lock_state, which holds host_mutex_ and publishes the attached root when it ends. ensure_host
 * fills the slot by adopting a running host, or by starting one and polling until it answers.
 * release_host first kills a started host through a separate handle, then tries for the lock to
 * empty the slot.
 */
#include "corvane_app_lib/commands.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include "ledger_core/unicode.h"
#include "ostrel/device.h"
#include "ostrel/endpoint.h"

namespace corvane_app_lib::commands {

namespace fs = std::filesystem;
using ledger_core::make_unexpected;

namespace {

// Together with kStartPoll this allows about 50 connection attempts (5 s / 100 ms), fewer when the
// attempts themselves take time.
constexpr auto kStartDeadline = std::chrono::seconds(5);
constexpr auto kStartPoll = std::chrono::milliseconds(100);
constexpr std::string_view kHostFileName = "ostrel";

// For messages only: invalid UTF-8 is replaced, so the text may no longer name the same path.
std::string path_text(const fs::path& p) { return ledger_core::unicode::to_utf8_lossy(p.native()); }

bool is_existing_file(const fs::path& p) {
  // With the error_code overload a missing or unreadable path answers false instead of throwing.
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

// ---- AttachedHost -------------------------------------------------------------------------

AttachedHost::AttachedHost(fs::path root_in, HostClient client_in,
                           std::optional<EventBridge> events_in,
                           std::optional<process::Child> child_in)
    : root(std::move(root_in)),
      client(std::move(client_in)),
      events(std::move(events_in)),
      child(std::move(child_in)) {}

// The current host is dropped first, since overwriting child alone would not kill and reap its
// process here. The self check matters because drop() would empty the members about to be moved.
AttachedHost& AttachedHost::operator=(AttachedHost&& other) noexcept {
  if (this != &other) {
    drop();
    root = std::move(other.root);
    client = std::move(other.client);
    events = std::move(other.events);
    child = std::move(other.child);
  }
  return *this;
}

AttachedHost::~AttachedHost() { drop(); }

void AttachedHost::renew_closed_client() {
  // Acts only on a client that exists but is no longer usable. If the new connection fails the old
  // client stays, so a later call can try again.
  if (!client || client->usable()) return;
  if (auto fresh = connect_ui(root)) client = std::move(*fresh);
}

void AttachedHost::drop() {
  // A host we started goes first, so its clients see the end of their connections at once.
  if (child) {
    (void)child->kill();
    (void)child->wait();
  }
  client.reset();
  events.reset();
  // With child empty, a second drop() neither kills nor waits again.
  child.reset();
}

// ---- HostGuard and AppState -------------------------------------------------------------

HostGuard::HostGuard(AppState& state, std::unique_lock<std::timed_mutex> lock)
    : lock_(std::move(lock)),
      state_(&state),
      slot_(&state.host_),
      exceptions_on_entry_(std::uncaught_exceptions()) {}

HostGuard::HostGuard(HostGuard&& other) noexcept
    : lock_(std::move(other.lock_)),
      state_(other.state_),
      slot_(other.slot_),
      exceptions_on_entry_(other.exceptions_on_entry_) {}

HostGuard::~HostGuard() {
  // A moved-from guard no longer owns the lock, so only the last holder publishes.
  if (!lock_.owns_lock()) return;
  // More exceptions in flight than on entry means this guard is ending through unwinding, and the
  // slot may be half changed. Comparing counts matters: a guard made during unwinding goes 1 to 1
  // and does not poison the state, while 0 to 1 does.
  if (std::uncaught_exceptions() > exceptions_on_entry_) state_->poisoned_.store(true);
  // lock_ is released only after this body, so roots are published in the order in which the slot
  // changed.
  state_->publish_attached_root(*slot_ ? std::optional<fs::path>((*slot_)->root) : std::nullopt);
}

Result<HostGuard, ApiError> lock_state(AppState& state) {
  std::unique_lock<std::timed_mutex> lock(state.host_mutex_);
  // Tested once the lock is held, because a failing guard sets the flag before it lets go of the
  // mutex.
  if (state.poisoned_.load()) return make_unexpected(ApiError::state_unavailable());
  return HostGuard(state, std::move(lock));
}

AppState::~AppState() {
  // Whatever is still attached goes with the state (a started host is killed and reaped).
  std::lock_guard<std::timed_mutex> lock(host_mutex_);
  host_.reset();
}

void AppState::set_app_handle(std::shared_ptr<AppHandle> handle) {
  std::lock_guard<std::mutex> lock(handle_mutex_);
  // The first handle stays; later ones are ignored.
  if (!handle_) handle_ = std::move(handle);
}

std::shared_ptr<AppHandle> AppState::app_handle() const {
  std::lock_guard<std::mutex> lock(handle_mutex_);
  return handle_;
}

void AppState::set_scheduler_root(std::string root) {
  std::lock_guard<std::mutex> lock(scheduler_mutex_);
  scheduler_root_ = std::move(root);
}

std::optional<std::string> AppState::scheduler_root() const {
  std::lock_guard<std::mutex> lock(scheduler_mutex_);
  return scheduler_root_;
}

void AppState::release_host() {
  if (poisoned_.load()) return;
  // Set before the kill, so that an ensure_host that gets the lock afterwards does not start a
  // replacement.
  releasing_.store(true);
  {
    std::lock_guard<std::mutex> lock(attached_mutex_);
    // Does not wait for host_mutex_, which ensure_host may hold for seconds while a new host
    // starts.
    started_host_.kill();
  }
  std::unique_lock<std::timed_mutex> lock(host_mutex_, std::defer_lock);
  // The wait is bounded so that a busy command cannot hold up the exit; on a timeout the slot
  // stays filled.
  if (!lock.try_lock_for(kReleaseWait)) return;
  // Tested again, since the previous holder may have poisoned the state during the wait.
  if (poisoned_.load()) return;
  HostGuard guard(*this, std::move(lock));
  guard.slot().reset();
}

// Answers from the published copy, so it need not wait for host_mutex_. The value dates from the
// last guard that ended.
std::optional<fs::path> AppState::attached_root() const {
  std::lock_guard<std::mutex> lock(attached_mutex_);
  return attached_root_;
}

void AppState::note_started_host(process::Child::Killer killer) {
  std::lock_guard<std::mutex> lock(attached_mutex_);
  started_host_ = std::move(killer);
}

void AppState::publish_attached_root(std::optional<fs::path> root) {
  std::lock_guard<std::mutex> lock(attached_mutex_);
  attached_root_ = std::move(root);
}

// ---- attaching a host ---------------------------------------------------------------------

fs::path normalize_root(const fs::path& root) { return ostrel::endpoint::normalize_root(root); }

// Compares the text of the paths and does not resolve links. One trailing slash is removed because
// std::filesystem tells "/books/" from "/books"; the size test keeps "/" whole. "/a/./b/" and
// "/a/b" count as the same.
bool same_root(const fs::path& a, const fs::path& b) {
  auto strip = [](const fs::path& p) {
    const std::string& t = p.native();
    return t.size() > 1 && t.back() == '/' ? fs::path(t.substr(0, t.size() - 1)) : p;
  };
  return strip(a).lexically_normal().compare(strip(b).lexically_normal()) == 0;
}

Result<HostClient, HostError> connect_ui(const fs::path& root) {
  return HostClient::connect_at_with_scopes(root, ostrel::device::state_dir(root), "ui", {});
}

Result<fs::path, ApiError> find_host_binary() {
  // A value that does not name a regular file is passed over, and the search goes on beside the
  // application.
  if (const char* env = std::getenv("TARNWICK_HOST_BIN"); env != nullptr && *env != '\0') {
    fs::path candidate(env);
    if (is_existing_file(candidate)) return candidate;
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return make_unexpected(ApiError::host_unavailable(
        "无法定位应用路径：" + ostrel::error::OsError::from_errno(ec.value()).text));
  }
  const fs::path dir = self.parent_path();
  if (dir.empty()) return make_unexpected(ApiError::host_unavailable("无法定位应用目录"));
  // An application at /opt/app/ui looks for /opt/app/ostrel.
  std::vector<fs::path> candidates{dir / kHostFileName};
#ifdef TARNWICK_DEV_HOST_DIR
  // Development builds also find the host in the build tree.
  candidates.push_back(fs::path(TARNWICK_DEV_HOST_DIR) / kHostFileName);
#endif
  for (const auto& c : candidates) {
    if (is_existing_file(c)) return c;
  }
  return make_unexpected(ApiError::host_unavailable(
      "找不到 ostrel 二进制（" + std::string(kHostFileName) + "），请先构建 crates/ostrel"));
}

Result<void, ApiError> ensure_host(AppState& state, std::string_view root_text) {
  const fs::path root = normalize_root(fs::path(std::string(root_text)));
  std::shared_ptr<AppHandle> handle = state.app_handle();

  auto guard = lock_state(state);
  if (!guard) return make_unexpected(std::move(guard.error()));
  auto& slot = guard->slot();

  if (slot && same_root(slot->root, root)) return {};
  // For a different root the old host goes before the new one is sought, so a failure further down
  // leaves no host attached.
  slot.reset();

  // The application is ending: a request that lost its host does not start another.
  if (!handle || state.releasing()) return make_unexpected(ApiError::state_unavailable());

  if (auto adopted = connect_ui(root)) {
    auto events = spawn_event_bridge(state, root);
    // The empty child marks a host that was not started here; drop() then closes the connection
    // without killing the process.
    slot.emplace(root, std::move(*adopted), std::move(events), std::nullopt);
    return {};
  }

  auto program = find_host_binary();
  if (!program) return make_unexpected(std::move(program.error()));

  auto child = process::Child::spawn(*program, {"--root", root.string()});
  if (!child) {
    return make_unexpected(ApiError::host_unavailable("无法启动宿主进程：" + child.error().text));
  }
  // From now on the application's exit ends it, even while the wait below holds the lock.
  state.note_started_host(child->killer());

  const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
  for (;;) {
    // Tested before each attempt, so one begun just in time may still succeed after the deadline.
    // On giving up, the child is killed and reaped and the slot stays empty.
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)child->kill();
      (void)child->wait();
      return make_unexpected(ApiError::host_unavailable("无法启动账本宿主：" + path_text(root)));
    }
    auto client = connect_ui(root);
    if (!client) {
      std::this_thread::sleep_for(kStartPoll);
      continue;
    }
    auto events = spawn_event_bridge(state, root);
    // The child moves into the slot only once a client is connected; from here on drop() ends it.
    slot.emplace(root, std::move(*client), std::move(events), std::move(*child));
    return {};
  }
}

}  // namespace corvane_app_lib::commands
