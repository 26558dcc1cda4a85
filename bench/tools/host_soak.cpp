// host-soak: drives one real ostrel through the loads of weeks of use and prints its resident
// memory before each phase, at the phase's peak and 10 s after it.
//
//   host-soak [--short N] [--idle N] [--readers N] [--jobs N] [--transactions N] [--settle S]
//
// Phases: N short connections (hello, close), N idle connections held at once, 20 connections
// each holding a request line up to the frame limit without its end, one reader and then N
// readers calling "core.accounts" on a generated ledger, and N plugin jobs of a headless plugin.
// The host inherits this program's environment (set MIMALLOC_LARGE_OS_PAGES there to measure an
// allocator setting); its data root, runtime folder and ledger are private.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ledger_generator.h"
#include "ostrel/device.h"
#include "ostrel/endpoint.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

struct Options {
  int short_connections = 100000;
  int idle_connections = 300;
  int readers = 50;
  int reads_per_reader = 20;
  int jobs = 1500;
  std::uint32_t transactions = 100000;
  int settle_seconds = 10;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "host-soak: %s\n", what.c_str());
  std::exit(1);
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// One connection to the host, spoken to line by line.
class Conn {
 public:
  explicit Conn(const fs::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    // Tries again every 10 ms up to 500 times, which gives the host about 5 s to take the
    // connection.
    for (int attempt = 0;; ++attempt) {
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
      if (attempt == 500) die("cannot connect: " + std::string(std::strerror(errno)));
      std::this_thread::sleep_for(10ms);
    }
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Sends a request and returns its answer; events met on the way are dropped.
  json call(const std::string& method, const json& params) {
    // The id ties the answer to this request. One request is open at a time on a connection, and a
    // Conn must stay with one thread, as its ids and buffer are not locked.
    const std::uint64_t id = next_id_++;
    std::string line = json{{"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) die("send failed: " + std::string(std::strerror(errno)));
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    for (;;) {
      // Parsing without exceptions turns a malformed line into a discarded value, which is no
      // object and is passed over like an event.
      json answer = json::parse(next_line(), nullptr, false);
      if (answer.is_object() && answer.contains("id") && answer["id"] == id) return answer;
    }
  }
  void send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) die("send failed: " + std::string(std::strerror(errno)));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Called first on each connection here, so it takes id 1, and the line partial_lines writes by
  // hand goes on with id 2.
  json hello(const std::string& token, const std::string& client) {
    return call("hello", {{"token", token}, {"client", client}, {"scopes", json::array()}});
  }

 private:
  // Returns one line without its line feed. A read can end in the middle of a line or carry
  // several, so what follows the first line feed stays in buf_ for the next call.
  std::string next_line() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string out = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return out;
      }
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) die("the host closed a connection");
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
  std::uint64_t next_id_ = 1;
  std::string buf_;
};

// Skips the six characters of "VmRSS:" and lets strtoull pass the blanks and stop before the unit,
// so "VmRSS:   51200 kB" gives 51200. Returns 0 when the process or the line is gone.
std::uint64_t rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Each thread has one entry in the task folder. Errors go to ec rather than being thrown, so a
// process that ends meanwhile only cuts the count short.
std::size_t thread_count(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Samples the host's resident memory every 20 ms and keeps the highest value since reset().
class PeakSampler {
 public:
  explicit PeakSampler(pid_t pid) : pid_(pid), thread_([this] { run(); }) {}
  // The thread uses this object's members, so it has to be joined before they go; it notices stop_
  // within about 20 ms.
  ~PeakSampler() {
    stop_ = true;
    thread_.join();
  }
  // Starts from the present value instead of 0, so the peak is at least the memory held when the
  // phase begins.
  void reset() {
    std::lock_guard lock(mu_);
    peak_ = rss_kib(pid_);
  }
  // Takes one more reading, which covers a rise since the last 20 ms sample.
  std::uint64_t peak() {
    std::lock_guard lock(mu_);
    return std::max(peak_, rss_kib(pid_));
  }

 private:
  void run() {
    while (!stop_) {
      const std::uint64_t now = rss_kib(pid_);
      {
        std::lock_guard lock(mu_);
        peak_ = std::max(peak_, now);
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  pid_t pid_;
  std::mutex mu_;
  std::uint64_t peak_ = 0;
  std::atomic<bool> stop_{false};
  // Declared last: members are initialised in this order, and run() uses the lock, the peak and
  // the flag as soon as the thread starts.
  std::thread thread_;
};

double mib(std::uint64_t kib) { return static_cast<double>(kib) / 1024.0; }

// The frame limit: a line this long, without its line feed, still fits.
constexpr std::size_t kPartialLine = 8388607;
// Together just under 160 MiB of unfinished lines; run() also divides by this for the figure per
// connection.
constexpr int kPartialConnections = 20;

// Resident memory in KiB: right before the load, highest during it, and after the settling time.
struct PhaseResult {
  std::uint64_t before = 0, peak = 0, after = 0;
};

// Prepares a private ledger, starts one host on it and puts the phases through that same host in a
// fixed order. What an earlier phase leaves in memory is therefore part of the next one's starting
// value, and moving a phase changes the figures of those after it.
class Soak {
 public:
  explicit Soak(Options options) : options_(options) {}

  int run() {
    const fs::path base = fs::temp_directory_path() / ("host-soak-" + std::to_string(::getpid()));
    fs::remove_all(base);
    home_ = base / "home";
    runtime_ = base / "run";
    ledger_ = base / "ledger";
    fs::create_directories(home_);
    fs::create_directories(runtime_);
    ::setenv("TARNWICK_HOME", home_.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);

    std::printf("ledger: %u transactions, %llu bytes of journal\n", options_.transactions,
                static_cast<unsigned long long>(tarnwick_bench::write_ledger(
                    ledger_, {.transactions = options_.transactions})));
    write_plugin();
    // Comes after the ledger, the plugin and the environment are in place, and returns once the
    // host has printed a line; the token file is read only then.
    start_host();
    socket_ = ostrel::endpoint::socket_path(runtime_, ostrel::endpoint::identity(ledger_));
    {
      std::ifstream in(ostrel::endpoint::token_path(ostrel::device::state_dir(ledger_)));
      token_.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Keeps the host from its idle stop through the whole run.
    Conn holder(socket_);
    // A missing "ok" reads as null, which differs from true and so counts as a refusal too.
    if (holder.hello(token_, "cli")["ok"] != true) die("hello refused");
    PeakSampler sampler(pid_);
    sampler_ = &sampler;
    const std::uint64_t start = rss_kib(pid_);
    std::printf("host pid %d, RSS at start %.1f MiB, %s\n", static_cast<int>(pid_), mib(start),
                std::getenv("MIMALLOC_LARGE_OS_PAGES") ? "MIMALLOC_LARGE_OS_PAGES set"
                                                       : "allocator left as the host sets it");

    auto shorts = phase("short connections", [&] { short_connections(); });
    auto idle = phase("idle connections", [&] { idle_connections(); });
    auto partial = phase("partial lines", [&] { partial_lines(); });
    // Runs between two phases, so loading counts in neither; its memory is already in the "before"
    // of the reader phases.
    auto load =
        holder.call("execute", {{"command", "core.load"}, {"input", {{"root", ledger_.string()}}}});
    if (load["ok"] != true) die("core.load failed: " + load.dump());
    auto single = phase("one reader", [&] { readers(1); });
    auto many =
        phase(std::to_string(options_.readers) + " readers", [&] { readers(options_.readers); });
    auto jobs = phase("plugin jobs", [&] { plugin_jobs(holder); });

    std::printf("\ntargets\n");
    report("after the short connections, within 30 MiB of their start",
           mib(shorts.after) - mib(shorts.before), 30.0, "MiB");
    // Compares whole resident sizes, not growth: 500 MiB against 200 MiB is 2.50 and still passes.
    report("peak of the readers against one reader, at most 2.5x",
           static_cast<double>(many.peak) / static_cast<double>(single.peak), 2.5, "x");
    report("after the jobs, within 100 MiB of the start of the run", mib(jobs.after) - mib(start),
           100.0, "MiB");
    std::printf("  (the jobs' own growth: %.1f MiB; the idle connections': %.1f MiB)\n",
                mib(jobs.after) - mib(jobs.before), mib(idle.after) - mib(idle.before));
    std::printf("  (each connection holding a partial line of %zu bytes: %.1f MiB at the peak)\n",
                kPartialLine, (mib(partial.peak) - mib(partial.before)) / kPartialConnections);
    sampler_ = nullptr;

    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    // waitpid has returned, so the host has ended before its folders are removed. A failed removal
    // lands in ec and does not change the result.
    std::error_code ec;
    fs::remove_all(base, ec);
    return failed_ ? 1 : 0;
  }

 private:
  // The plugin id "soak" and the command id "work" make up "plugin.soak.work", which plugin_jobs
  // calls, so a rename has to be done in both places.
  void write_plugin() {
    write_file(ledger_ / ".ledger" / "plugins.json", R"({"enabled": true, "disabled": []})");
    const fs::path dir = ledger_ / ".ledger" / "plugins" / "soak";
    write_file(dir / "manifest.json",
               R"({"id":"soak","name":"Soak","version":"1.0.0","apiVersion":1,"headless":true})");
    write_file(dir / "main.js",
               "export function activate(ctx) {\n"
               "  ctx.commands.register({id: 'work', title: 'Work', headless: true,\n"
               "                         longRunning: true}, async (input) => {\n"
               "    let sum = 0;\n"
               "    for (let i = 0; i < 20000; i++) sum += i % 7;\n"
               "    return {n: input.n, sum};\n"
               "  });\n"
               "}\n");
  }

  // Sends the host's standard output into a pipe and blocks until its first line feed arrives,
  // which run() takes as the sign that socket and token can be used.
  void start_host() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both pipe ends close on exec, but the copy at descriptor 1 does not take over that flag, so
    // the host keeps it as its standard output.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string bin = ostrel_bin(), flag = "--root", root = ledger_.string();
    char* argv[] = {bin.data(), flag.data(), root.data(), nullptr};
    if (::posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv, environ) != 0)
      die("cannot start " + bin);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's write end is closed by now, so a host that ends without printing gives end of
    // file here rather than a wait without end.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') {
    }
    ::close(out[0]);
  }

  static std::string ostrel_bin() {
    if (const char* bin = std::getenv("OSTREL_BIN")) return bin;
    return OSTREL_BIN;
  }

  // Measures one load. The connections that body opens are local to it and closed when it returns,
  // so the peak covers them open while the later readings show what stays behind.
  template <class F>
  PhaseResult phase(const std::string& name, F&& body) {
    PhaseResult r;
    r.before = rss_kib(pid_);
    sampler_->reset();
    const auto t0 = std::chrono::steady_clock::now();
    body();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Read before the sleep, so that the settling time does not count towards the peak.
    r.peak = sampler_->peak();
    const std::size_t threads_at_end = thread_count(pid_);
    std::this_thread::sleep_for(std::chrono::seconds(options_.settle_seconds));
    r.after = rss_kib(pid_);
    std::printf(
        "%-20s before %7.1f MiB  peak %7.1f MiB  %d s after %7.1f MiB  (%.1f s; threads %zu at "
        "the end, %zu after)\n",
        name.c_str(), mib(r.before), mib(r.peak), options_.settle_seconds, mib(r.after), secs,
        threads_at_end, thread_count(pid_));
    std::fflush(stdout);
    return r;
  }

  void report(const char* what, double value, double limit, const char* unit) {
    const bool ok = value <= limit;
    failed_ = failed_ || !ok;
    std::printf("  %-60s %8.2f %s  %s\n", what, value, unit, ok ? "ok" : "MISSED");
  }

  void short_connections() {
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t) {
      workers.emplace_back([&] {
        // fetch_add hands out each number once, so the eight workers together open exactly
        // short_connections connections, however the work is split.
        while (next.fetch_add(1) < options_.short_connections) {
          Conn c(socket_);
          if (c.hello(token_, "cli")["ok"] != true) die("hello refused");
          c.call("close", nullptr);
        }
      });
    }
    for (auto& w : workers) w.join();
  }

  void idle_connections() {
    std::vector<std::unique_ptr<Conn>> held;
    for (int i = 0; i < options_.idle_connections; ++i) {
      held.push_back(std::make_unique<Conn>(socket_));
      if (held.back()->hello(token_, i % 2 ? "cli" : "ui")["ok"] != true) die("hello refused");
      held.back()->call("subscribe", nullptr);
    }
    // Gives the sampler about 150 readings with all connections open.
    std::this_thread::sleep_for(3s);
  }

  // Connections that each sent a request line up to the frame limit but not its end.
  void partial_lines() {
    std::vector<std::unique_ptr<Conn>> held;
    const std::string head = R"({"id":2,"method":"cancel","params":")";
    // Padded to exactly kPartialLine bytes; the JSON string stays open and there is no line feed,
    // so the request is never complete.
    const std::string line = head + std::string(kPartialLine - head.size(), 'x');
    for (int i = 0; i < kPartialConnections; ++i) {
      held.push_back(std::make_unique<Conn>(socket_));
      if (held.back()->hello(token_, "cli")["ok"] != true) die("hello refused");
      held.back()->send_raw(line);
    }
    std::this_thread::sleep_for(3s);
  }

  // Each thread has its own connection. Failures are counted and judged after the join, and a
  // single one ends the run.
  void readers(int count) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([&] {
        Conn c(socket_);
        c.hello(token_, "cli");
        for (int r = 0; r < options_.reads_per_reader; ++r) {
          if (c.call("execute", {{"command", "core.accounts"}, {"input", json::object()}})["ok"] !=
              true)
            ++failures;
        }
      });
    }
    for (auto& t : threads) t.join();
    if (failures) die(std::to_string(failures.load()) + " reads failed");
  }

  void plugin_jobs(Conn& holder) {
    std::vector<std::thread> threads;
    std::atomic<int> next{0};
    std::atomic<std::uint64_t> last_job{0};
    for (int t = 0; t < 10; ++t) {
      threads.emplace_back([&] {
        Conn c(socket_);
        c.hello(token_, "cli");
        // Takes the next number until options_.jobs is reached. An answer has to bring a jobId;
        // completion is waited for below.
        for (int n; (n = next.fetch_add(1)) < options_.jobs;) {
          auto started =
              c.call("execute", {{"command", "plugin.soak.work"}, {"input", {{"n", n}}}});
          if (started["ok"] != true || !started["data"].contains("jobId"))
            die("job not started: " + started.dump());
          last_job = std::max(last_job.load(), started["data"]["jobId"].get<std::uint64_t>());
        }
      });
    }
    for (auto& t : threads) t.join();
    for (;;) {
      // Polls until no job runs, so the phase's peak and time include the work of the jobs and not
      // just their start.
      auto status =
          holder.call("execute", {{"command", "core.host_status"}, {"input", json::object()}});
      if (status["data"]["jobsRunning"] == 0) break;
      std::this_thread::sleep_for(200ms);
    }
    auto last = holder.call("job.get", {{"jobId", last_job.load()}});
    if (last["data"]["status"] != "completed") die("the last job did not complete: " + last.dump());
  }

  Options options_;
  fs::path home_, runtime_, ledger_, socket_;
  std::string token_;
  pid_t pid_ = -1;
  // Points to a local of run(), so phase() may be called only while that is in scope.
  PeakSampler* sampler_ = nullptr;
  bool failed_ = false;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Options take a value each, so arguments go in pairs; this is checked before the name, and a
    // lone unknown option is reported as lacking its value.
    if (i + 1 >= argc) die("missing value after " + arg);
    const long value = std::strtol(argv[++i], nullptr, 10);
    if (arg == "--short") {
      o.short_connections = static_cast<int>(value);
    } else if (arg == "--idle") {
      o.idle_connections = static_cast<int>(value);
    } else if (arg == "--readers") {
      o.readers = static_cast<int>(value);
    } else if (arg == "--jobs") {
      o.jobs = static_cast<int>(value);
    } else if (arg == "--transactions") {
      o.transactions = static_cast<std::uint32_t>(value);
    } else if (arg == "--settle") {
      o.settle_seconds = static_cast<int>(value);
    } else {
      die("unknown option " + arg);
    }
  }
  return o;
}

}  // namespace

// Ignored signals stay ignored across exec, so the host starts with SIGPIPE ignored as well;
// unless it changes that, its writes to the pipe closed by start_host fail instead of ending it.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  return Soak(parse(argc, argv)).run();
}
