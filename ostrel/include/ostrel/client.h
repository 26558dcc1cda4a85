#pragma once

// The blocking client of one connection to the host of one ledger. It never reconnects: a lost
// connection is reported and the caller decides.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "ledger_commands/descriptor.h"
#include "ledger_core/result.h"
#include "ostrel/error.h"
#include "ostrel/protocol.h"
#include "ostrel/transport.h"

namespace ostrel::client {

using error::HostError;
using ledger_commands::descriptor::Scope;
using ledger_core::Result;

// Ends a client's connection from another thread: a thread blocked in read_event then fails
// with "宿主不可用：宿主连接已关闭".
class HostShutdown {
 public:
  // Writes the close line {"id":0,"method":"close"}; failures are ignored.
  void close();

 private:
  friend class HostClient;
  explicit HostShutdown(transport::Stream stream) : stream_(std::move(stream)) {}
  transport::Stream stream_;
};

class HostClient {
 public:
  // Connects to the host of `root` whose token lies in `state_dir` and says hello as `client`.
  // No token file fails at once with "账本宿主未运行"; no endpoint within 5 s fails with
  // "无法连接宿主 {endpoint}：{error}".
  static Result<HostClient, HostError> connect_at(const std::filesystem::path& root,
                                                  const std::filesystem::path& state_dir,
                                                  std::string_view client);
  // As connect_at, announcing `scopes` (in this order, duplicates kept).
  static Result<HostClient, HostError> connect_at_with_scopes(
      const std::filesystem::path& root, const std::filesystem::path& state_dir,
      std::string_view client, const std::vector<Scope>& scopes);
  // As connect_at_with_scopes with the state folder of `root` on this device.
  static Result<HostClient, HostError> connect_as_with_scopes(const std::filesystem::path& root,
                                                              std::string_view client,
                                                              const std::vector<Scope>& scopes);

  HostClient(HostClient&&) noexcept;
  HostClient& operator=(HostClient&&) noexcept;
  ~HostClient();

  // Sends one request and waits for its response (a response with id 0 also ends the wait).
  // Events that arrive meanwhile are queued for read_event. A response with "ok" false is a
  // successful result.
  Result<protocol::Response, HostError> request(std::string_view method, nlohmann::json params);
  // "execute" with {"command", "confirmed": false, "input"}.
  Result<protocol::Response, HostError> execute(std::string_view command, nlohmann::json input);
  Result<protocol::Response, HostError> execute_confirmed(std::string_view command,
                                                          nlohmann::json input, bool confirmed);
  // Asks the host to push events on this connection.
  Result<void, HostError> subscribe();
  // The oldest queued event, else the next event line; other lines are skipped. Blocks.
  Result<protocol::EventMessage, HostError> read_event();
  // A handle that closes this connection from another thread.
  Result<HostShutdown, HostError> shutdown_handle();

  // What the host reported in its answer to "hello".
  const protocol::HostInfo& host_info() const { return info_; }

 private:
  struct Connection;
  explicit HostClient(std::unique_ptr<Connection> conn);

  Result<protocol::Response, HostError> send_request(std::string_view method,
                                                     nlohmann::json params);
  // The next line, trimmed; errors for a failed read, the end of the stream and bad UTF-8.
  Result<std::string, HostError> next_line();

  std::unique_ptr<Connection> conn_;
  std::uint64_t next_id_ = 1;
  std::deque<protocol::EventMessage> pending_;
  protocol::HostInfo info_;
};

}  // namespace ostrel::client
