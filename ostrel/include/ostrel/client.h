#pragma once

// The blocking client of one connection to the host of one ledger. It never reconnects: a lost
// connection is reported and the caller decides. Every exchange has a time limit and every line
// it takes from the host a bound, so a host that stops answering (or answers without end) costs
// one clear error, never a thread waiting for good or memory without limit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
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

// How long the host may take to answer "hello" once the connection is made.
inline constexpr std::chrono::seconds kHelloTimeLimit{5};
// How long the host may take to take a request and answer it. Longer than any wait of the host's
// own (a headless plugin command, the longest, gets 35 s).
inline constexpr std::chrono::seconds kAnswerTimeLimit{60};
// The longest answer line taken from the host, its line feed included: the host's own bound on
// the lines it takes.
inline constexpr std::size_t kMaxAnswerLine = protocol::kMaxRequestLine;
// The longest event line taken from the host (the most the host reads of any line): a longer one
// is skipped. An event may carry more than an answer (the files of a ledger to parse).
inline constexpr std::size_t kMaxEventLine = protocol::kMaxDroppedBytes + 1;

// Ends a client's connection from another thread: a thread blocked in read_event then fails
// with "宿主不可用：宿主连接已关闭".
class HostShutdown {
 public:
  // Writes the close line {"id":0,"method":"close"} if it goes out without waiting, then ends the
  // connection in both directions, whether or not the host still answers. Failures are ignored.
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
  // successful result. A request line longer than the host takes is not sent: it is answered
  // here as the host would answer it, with ("payload_too_large", "IPC 单帧超过 8388608 字节"),
  // and the connection stays usable. No answer within kAnswerTimeLimit fails with
  // "宿主不可用：宿主在 60 秒内没有应答", an answer line longer than kMaxAnswerLine with
  // "协议错误：宿主应答超过 8388608 字节"; either closes the connection (see usable()).
  Result<protocol::Response, HostError> request(std::string_view method, nlohmann::json params);
  // "execute" with {"command", "confirmed": false, "input"}.
  Result<protocol::Response, HostError> execute(std::string_view command, nlohmann::json input);
  Result<protocol::Response, HostError> execute_confirmed(std::string_view command,
                                                          nlohmann::json input, bool confirmed);
  // Asks the host to push events on this connection.
  Result<void, HostError> subscribe();
  // The oldest queued event, else the next event line; other lines, and event lines longer than
  // kMaxEventLine, are skipped. Blocks without a time limit: events come when they come.
  Result<protocol::EventMessage, HostError> read_event();
  // A handle that closes this connection from another thread.
  Result<HostShutdown, HostError> shutdown_handle();

  // What the host reported in its answer to "hello".
  const protocol::HostInfo& host_info() const { return info_; }

  // False once the connection is closed for good: this client closed it after a time limit or an
  // over-long answer, or the host announced that it closes it (its refusal of an over-long
  // request line). Every later request then fails with "宿主不可用：宿主连接已关闭".
  bool usable() const { return !closed_; }

 private:
  struct Connection;
  explicit HostClient(std::unique_ptr<Connection> conn);

  Result<protocol::Response, HostError> send_request(std::string_view method, nlohmann::json params,
                                                     std::chrono::seconds limit);
  // The next line of at most `max` bytes, trimmed, read before `deadline` when one is given;
  // errors for a failed read, the end of the stream, bad UTF-8, a passed deadline and an
  // over-long line (Protocol "宿主应答超过 {max} 字节").
  Result<std::string, HostError> next_line(
      std::size_t max, std::optional<std::chrono::steady_clock::time_point> deadline);
  // Ends the connection for good; later requests fail as after the end of the stream.
  void close_connection();

  std::unique_ptr<Connection> conn_;
  bool closed_ = false;
  std::uint64_t next_id_ = 1;
  std::deque<protocol::EventMessage> pending_;
  protocol::HostInfo info_;
};

}  // namespace ostrel::client
