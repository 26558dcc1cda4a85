#pragma once

// The parser bridge: the ledger loader's parser when a front-end parser plugin is enabled. A parse
// sends the ledger's journal files to the user interface as the event "parser.invoke" and waits
// for the model that the front end answers with "parser.result"; every failure lets the loader
// fall back to the built-in reader.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ledger_commands/error.h"
#include "ledger_core/engine/parsed.h"
#include "ledger_core/engine/parser.h"
#include "ostrel/headless/channel.h"
#include "ostrel/protocol.h"

namespace ostrel::parser {

// What a waiting parse receives: the front end's model or an error text.
using ParseReply = std::variant<ledger_core::engine::parsed::ParsedLedger, std::string>;
using ReplySender = headless::Channel<ParseReply>::Sender;

// The waiting parses by request number, shared by the host server and every bridge it builds.
// Locked only to insert, take or drain entries, never while anyone waits.
class PendingParses {
 public:
  void insert(std::uint64_t request_id, ReplySender reply);
  // The entry, removed; none for an unknown number.
  std::optional<ReplySender> take(std::uint64_t request_id);
  // Every entry, removed.
  std::vector<ReplySender> drain();
  bool contains(std::uint64_t request_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, ReplySender> waiting_;
};

// The sending end of the subscribed user interface's own unbounded event queue: false once that
// connection has ended.
using EventSender = std::function<bool(protocol::EventMessage)>;

// Delivers a "parser.result": the model when present (whatever "error" says), else the error
// text, else "解析器未返回结果". An unknown request number is ("invalid_argument",
// "没有等待中的解析器请求"). Whether the parse still listens does not matter.
ledger_core::Result<void, ledger_commands::error::CommandError> complete_parser_request(
    PendingParses& pending, std::uint64_t request_id,
    std::optional<ledger_core::engine::parsed::ParsedLedger> ledger,
    std::optional<std::string> error);

// Fails every waiting parse at once with `text` and empties the map.
void fail_parser_requests(PendingParses& pending, const std::string& text);

class ParserBridge final : public ledger_core::engine::parser::Parser {
 public:
  static constexpr std::chrono::milliseconds kTimeout{30000};

  // `next_request_id` is the host's one counter (starting at 1), so request numbers never repeat.
  ParserBridge(std::string provider_id, EventSender events, std::shared_ptr<PendingParses> pending,
               std::shared_ptr<std::atomic<std::uint64_t>> next_request_id,
               std::chrono::milliseconds timeout = kTimeout);

  const std::string& provider_id() const { return provider_id_; }

  // Snapshot, "parser.invoke", then the wait for the reply. A failed snapshot is returned as it
  // is; every other failure is the parser-failure kind.
  ledger_core::Result<ledger_core::engine::parser::ParsedInput,
                      ledger_core::engine::error::EngineError>
  parse(const ledger_core::store::Store& store, const std::filesystem::path& root) override;

 private:
  std::string provider_id_;
  EventSender events_;
  std::shared_ptr<PendingParses> pending_;
  std::shared_ptr<std::atomic<std::uint64_t>> next_request_id_;
  std::chrono::milliseconds timeout_;
};

}  // namespace ostrel::parser
