#pragma once

// A scripted stand-in for the ledger host, listening where the real one would for a root: it
// writes the token, answers "hello", "subscribe" and "close", hands "execute" and other methods to
// the test (or, with `misbehave`, answers them badly), records what it received and pushes events.
// `stop()` ends it the way a killed host ends: connections closed, token file left behind.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ledger_commands/response.h"
#include "ostrel/device.h"
#include "ostrel/endpoint.h"
#include "ostrel/protocol.h"
#include "ostrel/transport.h"

namespace corvane_app_lib::testing {

class FakeHost {
 public:
  using CommandResponse = ledger_commands::bus::CommandResponse;
  // Answers one request other than hello, subscribe and close.
  using Script = std::function<CommandResponse(const ostrel::protocol::Request&)>;
  // For a request it takes, the bytes sent in place of an answer (half a line, a line without
  // end, nothing at all), and whether the connection ends after them; none leaves the request to
  // the script.
  struct RawAnswer {
    std::string bytes;
    bool close = false;
  };
  using RawScript = std::function<std::optional<RawAnswer>(const ostrel::protocol::Request&)>;

  FakeHost(const std::filesystem::path& root, Script script)
      : root_(ostrel::endpoint::normalize_root(root)), script_(std::move(script)) {
    const auto state_dir = ostrel::device::state_dir(root_);
    (void)ostrel::transport::create_private_dirs(state_dir);
    (void)ostrel::transport::write_private_file(ostrel::endpoint::token_path(state_dir),
                                                "secret-token\n");
    const auto socket = ostrel::endpoint::socket_path(ostrel::endpoint::default_runtime_dir(),
                                                      ostrel::endpoint::identity(root_));
    ::unlink(socket.c_str());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
      ADD_FAILURE() << "fake host cannot listen at " << socket;
    }
    socket_ = socket;
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~FakeHost() { stop(); }

  // Ends every connection and stops listening; the token file stays, as after a crash.
  void stop() {
    if (stopped_.exchange(true)) return;
    if (accept_thread_.joinable()) accept_thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads.swap(connection_threads_);
    }
    for (auto& t : threads) t.join();
    ::close(listen_fd_);
    ::unlink(socket_.c_str());
  }

  // Sends an event line to every subscribed connection.
  void push_event(const std::string& event, const nlohmann::json& data) {
    const std::string line = ostrel::protocol::to_line(
        ostrel::protocol::write_event_message(ostrel::protocol::EventMessage{event, data}));
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : subscribed_) (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  }

  std::vector<ostrel::protocol::Request> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // Requests of one method, in arrival order.
  std::vector<ostrel::protocol::Request> requests(const std::string& method) const {
    std::vector<ostrel::protocol::Request> out;
    for (auto& r : requests()) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }
  int connections() const { return connections_.load(); }
  int subscriptions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(subscribed_.size()) + closed_subscriptions_;
  }
  void refuse_subscribe() { refuse_subscribe_ = true; }
  // Set before the first connection.
  void misbehave(RawScript raw) { raw_ = std::move(raw); }

 private:
  void accept_loop() {
    while (!stopped_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      std::lock_guard<std::mutex> lock(mutex_);
      connection_threads_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void answer(int fd, std::uint64_t id, CommandResponse response) {
    const std::string line = ostrel::protocol::to_line(
        ostrel::protocol::write_response(ostrel::protocol::Response{id, std::move(response)}));
    (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  }

  void serve(int fd) {
    std::string buffer;
    bool open = true;
    while (open && !stopped_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t end;
      while (open && (end = buffer.find('\n')) != std::string::npos) {
        auto request = ostrel::protocol::read_request(buffer.substr(0, end));
        buffer.erase(0, end + 1);
        if (!request) continue;
        open = handle(fd, *request);
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(subscribed_.begin(), subscribed_.end(), fd);
    if (it != subscribed_.end()) {
      subscribed_.erase(it);
      ++closed_subscriptions_;
    }
    ::close(fd);
  }

  // False when the connection ends.
  bool handle(int fd, const ostrel::protocol::Request& request) {
    using ostrel::protocol::HostInfo;
    if (request.method == "hello") {
      answer(fd, request.id,
             CommandResponse::success(ostrel::protocol::host_info_value(
                 HostInfo{1, static_cast<std::uint32_t>(::getpid()), root_.string()})));
      return true;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
    }
    if (request.method == "close") {
      answer(fd, request.id, CommandResponse::success(nullptr));
      return false;
    }
    if (request.method == "subscribe") {
      if (refuse_subscribe_) {
        answer(fd, request.id,
               CommandResponse::failure(
                   ledger_commands::error::CommandError::make("permission_denied", "不允许订阅")));
        return true;
      }
      // Subscribed before the answer goes out: a test that pushes an event as soon as the client
      // saw the answer must reach it.
      {
        std::lock_guard<std::mutex> lock(mutex_);
        subscribed_.push_back(fd);
      }
      answer(fd, request.id, CommandResponse::success(nlohmann::json::object()));
      return true;
    }
    if (raw_) {
      if (auto raw = raw_(request)) {
        std::string_view rest = raw->bytes;
        while (!rest.empty()) {
          const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
          if (n <= 0) break;
          rest.remove_prefix(static_cast<std::size_t>(n));
        }
        return !raw->close;
      }
    }
    answer(fd, request.id, script_(request));
    return true;
  }

  std::filesystem::path root_;
  Script script_;
  RawScript raw_;
  std::filesystem::path socket_;
  int listen_fd_ = -1;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> refuse_subscribe_{false};
  std::atomic<int> connections_{0};
  std::thread accept_thread_;
  mutable std::mutex mutex_;
  std::vector<std::thread> connection_threads_;
  std::vector<int> subscribed_;
  int closed_subscriptions_ = 0;
  std::vector<ostrel::protocol::Request> requests_;
};

}  // namespace corvane_app_lib::testing
