#pragma once

// The host's open connections, served from the thread that accepts them: request lines are cut
// from the bytes as they arrive, each request runs on a worker thread, and answers and events go
// out as the peer takes them. A connection costs its socket and a small record while it is idle;
// threads and buffers exist only for work in progress.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "os.h"
#include "ostrel/server/server.h"

namespace ostrel::server {

class ConnectionSet {
 public:
  // Poller keys at and above this belong to the host's own descriptors, never to a connection.
  static constexpr std::uint64_t kFirstOwnKey = std::uint64_t(1) << 62;

  // `wake` becomes the descriptor of wake_fd().
  ConnectionSet(std::shared_ptr<HostState> state, std::string token, os::Poller& poller,
                os::WakeFd wake);
  ~ConnectionSet();
  ConnectionSet(const ConnectionSet&) = delete;
  ConnectionSet& operator=(const ConnectionSet&) = delete;

  // Serves an accepted connection; `state.clients` already counts it.
  void add(std::uint64_t id, transport::Stream stream);
  // A connection's descriptor is ready (the key is its id).
  void on_ready(const os::Poller::Ready& ready);
  // The descriptor that tells the serving thread of finished requests and new events, and what
  // to do when it fires.
  int wake_fd() const;
  void on_wake();
  // Connections that stopped for others to have their turn and want to go on at once.
  bool has_more() const { return !again_.empty(); }
  void go_on();

  struct Conn;
  struct Inbox;

 private:
  void pump(const std::shared_ptr<Conn>& c);
  // Takes the next request, event or line-level answer, if any; false when there was none.
  bool take_one(const std::shared_ptr<Conn>& c);
  void start_request(const std::shared_ptr<Conn>& c, std::string_view line);
  // False when the connection failed.
  bool flush(Conn& c);
  bool watch(Conn& c, bool read, bool write);
  void end(const std::shared_ptr<Conn>& c);

  std::shared_ptr<HostState> state_;
  const std::shared_ptr<const std::string> token_;
  os::Poller& poller_;
  std::shared_ptr<Inbox> inbox_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Conn>> conns_;
  std::vector<std::uint64_t> again_;
  std::vector<char> scratch_;
};

}  // namespace ostrel::server
