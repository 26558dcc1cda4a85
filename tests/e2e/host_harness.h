#pragma once

// Starts the real ostrel as a child process in a private data root and runtime folder, and talks
// to it over its socket: raw lines for the framing rules, HostClient for everything else.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/client.h"
#include "programs.h"
#include "ostrel/device.h"
#include "ostrel/endpoint.h"
#include "tarnwick_testing/files.h"

extern char** environ;

namespace tarnwick::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline fs::path make_temp_dir(const char* tag) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
  return fs::path(::mkdtemp(tmpl.data()));
}

using tarnwick::testing::read_file;

// Reads lines from a descriptor with a deadline.
class FdLines {
 public:
  FdLines() = default;
  explicit FdLines(int fd) : fd_(fd) {}
  FdLines(FdLines&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)) {}
  FdLines& operator=(FdLines&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
      buf_ = std::move(o.buf_);
    }
    return *this;
  }
  ~FdLines() { reset(); }

  // The next line without its line feed; none at the end of the stream or after `timeout`.
  std::optional<std::string> line(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string out = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Everything until the end of the stream (or `timeout`).
  std::string rest(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) break;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
    return std::exchange(buf_, {});
  }
  int fd() const { return fd_; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  std::string buf_;
};

// One running ostrel.
class HostProcess {
 public:
  HostProcess(const std::vector<std::string>& args,
              const std::vector<std::string>& extra_env = {}) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> arg_store = {OSTREL_BIN};
    arg_store.insert(arg_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : arg_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
    env_store.insert(env_store.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, OSTREL_BIN, &actions, nullptr, argv.data(), envp.data()) != 0)
      std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = FdLines(out[0]);
    err_ = FdLines(err[0]);
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;
  ~HostProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  FdLines& out() { return out_; }
  FdLines& err() { return err_; }
  pid_t pid() const { return pid_; }

  // The exit status, or none when the process did not end within `timeout`; -signal when a
  // signal ended it.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }
  void signal(int sig) { ::kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  FdLines out_;
  FdLines err_;
};

// A raw connection to a socket: bytes out, lines in.
class RawConn {
 public:
  explicit RawConn(const fs::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "cannot connect to " << socket;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    lines_ = FdLines(::dup(fd_));
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Sends one request line and returns the parsed answer (events before it are skipped).
  nlohmann::json call(std::uint64_t id, const std::string& method, const nlohmann::json& params) {
    nlohmann::json req = {{"id", id}, {"method", method}, {"params", params}};
    send(req.dump() + "\n");
    for (;;) {
      auto l = lines_.line();
      if (!l) return nullptr;
      auto v = nlohmann::json::parse(*l, nullptr, false);
      if (v.is_object() && v.contains("event")) continue;
      return v;
    }
  }
  // The next line that is a JSON object for which `wanted` holds (others are skipped); null at
  // the end of the stream or once `timeout` passed.
  template <class Wanted>
  nlohmann::json next_where(Wanted&& wanted, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      auto line = lines_.line(left);
      if (!line) return nullptr;
      auto v = nlohmann::json::parse(*line, nullptr, false);
      if (v.is_object() && wanted(v)) return v;
    }
  }
  FdLines& lines() { return lines_; }
  void close_write() { ::shutdown(fd_, SHUT_WR); }

 private:
  int fd_ = -1;
  FdLines lines_;
};

// A private data root, runtime folder and ledger folder for one test; the test process uses the
// same environment, so HostClient finds the host.
class HostSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = make_temp_dir("ostrel-home");
    runtime_ = make_temp_dir("ostrel-run");
    ledger_ = make_temp_dir("ostrel-ledger");
    ::setenv("TARNWICK_HOME", home_.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override {
    host_.reset();
    std::error_code ec;
    fs::remove_all(home_, ec);
    fs::remove_all(runtime_, ec);
    fs::remove_all(ledger_, ec);
    if (files_before_) ::setrlimit(RLIMIT_NOFILE, &*files_before_);
  }

  // Starts ostrel for the ledger folder and waits for its ready line.
  nlohmann::json start(const std::vector<std::string>& extra_env = {}) {
    host_ = std::make_unique<HostProcess>(std::vector<std::string>{"--root", ledger_.string()},
                                          extra_env);
    auto line = host_->out().line();
    EXPECT_TRUE(line.has_value()) << host_->err().rest(1s);
    ready_text_ = line.value_or("");
    return nlohmann::json::parse(ready_text_, nullptr, false);
  }
  fs::path state_dir() const { return ostrel::device::state_dir(ledger_); }
  fs::path socket() const {
    return ostrel::endpoint::socket_path(runtime_, ostrel::endpoint::identity(ledger_));
  }
  std::string token() const { return read_file(ostrel::endpoint::token_path(state_dir())); }

  ostrel::client::HostClient connect(const std::string& client,
                                     std::vector<ledger_commands::descriptor::Scope> scopes = {}) {
    auto c =
        ostrel::client::HostClient::connect_at_with_scopes(ledger_, state_dir(), client, scopes);
    if (!c) {
      ADD_FAILURE() << c.error().message();
      std::abort();
    }
    return std::move(*c);
  }
  // Makes a ledger in the sandbox's folder through `ui`, loads it and opens `accounts` (in CNY).
  void make_ledger(ostrel::client::HostClient& ui, const std::vector<std::string>& accounts) {
    std::vector<std::pair<std::string, nlohmann::json>> steps = {
        {"core.init_ledger", {{"root", ledger_.string()}, {"day", "2024-01-01"}}},
        {"core.load", {{"root", ledger_.string()}}}};
    for (const auto& account : accounts)
      steps.emplace_back("core.create_account", account_input(account));
    for (const auto& [command, input] : steps) {
      auto r = ui.execute(command, input);
      ASSERT_TRUE(r && r->response.ok) << command << " "
                                       << (!r                  ? r.error().message()
                                           : r->response.error ? r->response.error->message
                                                               : "");
    }
  }
  // The input of "core.create_account" for an account in CNY.
  static nlohmann::json account_input(const std::string& account) {
    return {{"account", account},
            {"currencies", {"CNY"}},
            {"day", "2024-01-01"},
            {"metadata", nlohmann::json::object()}};
  }
  // The input of "core.add_entry": 1.00 CNY from `counter` to `account`.
  static nlohmann::json entry_input(const std::string& account, const std::string& counter) {
    return {{"account", account},
            {"description", "Lunch"},
            {"amount", {{"value", "1.00"}, {"currency", "CNY"}}},
            {"date", "2024-01-05"},
            {"counterAccount", counter},
            {"tags", nlohmann::json::array()}};
  }
  // A raw connection that has said hello as `client`.
  std::unique_ptr<RawConn> raw(const std::string& client = "ui") {
    auto conn = std::make_unique<RawConn>(socket());
    auto answer = conn->call(1, "hello", {{"token", token()}, {"client", client}});
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return conn;
  }

  // Raises this process's descriptor limit to its hard limit until the test ends; false when
  // that is below `needed`.
  bool raise_descriptor_limit(rlim_t needed) {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_max < needed) return false;
    if (!files_before_) files_before_ = files;
    const rlimit raised{files.rlim_max, files.rlim_max};
    return ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
  }

  fs::path home_, runtime_, ledger_;
  std::unique_ptr<HostProcess> host_;
  std::string ready_text_;
  std::optional<rlimit> files_before_;
};

}  // namespace tarnwick::e2e
