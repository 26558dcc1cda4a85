/*
 * Runs a ledger parse in a plugin by sending an event and waiting for the answer.
 * ParserBridge::parse files a reply channel in PendingParses under a fresh request id, sends the
 * event and blocks; complete_parser_request, called with the same id, takes the channel out and
 * delivers a ledger or an error text. PendingParses is shared by both sides and guarded by its
 * mutex. An entry is removed before its reply is sent, so a request is answered at most once.
 */
#include "ostrel/parser/bridge.h"

#include <exception>

#include "ledger_core/engine/parsed_json.h"

namespace ostrel::parser {

using ledger_core::make_unexpected;
using ledger_core::engine::error::EngineError;
using ledger_core::engine::parsed::ParsedLedger;

namespace {

EngineError parser_failed(std::string text) { return EngineError::ParserFailed{std::move(text)}; }

}  // namespace

// An id already waiting has its sender replaced, so request ids must be unique among open
// requests.
void PendingParses::insert(std::uint64_t request_id, ReplySender reply) {
  std::lock_guard<std::mutex> guard(mutex_);
  waiting_.insert_or_assign(request_id, std::move(reply));
}

// Finding and removing happen under one lock, so of two threads asking for the same id only one
// gets the sender.
std::optional<ReplySender> PendingParses::take(std::uint64_t request_id) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = waiting_.find(request_id);
  if (it == waiting_.end()) return std::nullopt;
  ReplySender reply = std::move(it->second);
  waiting_.erase(it);
  return reply;
}

// Moves the senders out and empties the map under the lock; the caller then sends without holding
// it.
std::vector<ReplySender> PendingParses::drain() {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<ReplySender> all;
  all.reserve(waiting_.size());
  for (auto& [id, reply] : waiting_) all.push_back(std::move(reply));
  waiting_.clear();
  return all;
}

bool PendingParses::contains(std::uint64_t request_id) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return waiting_.contains(request_id);
}

// An id that is unknown, already answered or given up after a timeout yields an invalid-argument
// error, and nothing is sent.
ledger_core::Result<void, ledger_commands::error::CommandError> complete_parser_request(
    PendingParses& pending, std::uint64_t request_id, std::optional<ParsedLedger> ledger,
    std::optional<std::string> error) {
  auto reply = pending.take(request_id);
  if (!reply)
    return make_unexpected(
        ledger_commands::error::CommandError::invalid_argument("没有等待中的解析器请求"));
  if (ledger) {
    reply->send(std::move(*ledger));
  } else if (error) {
    reply->send(std::move(*error));
  } else {
    reply->send(std::string("解析器未返回结果"));
  }
  return {};
}

// Ends every waiting parse with the same text at once, instead of leaving each to run into its
// timeout.
void fail_parser_requests(PendingParses& pending, const std::string& text) {
  for (auto& reply : pending.drain()) reply.send(text);
}

ParserBridge::ParserBridge(std::string provider_id, EventSender events,
                           std::shared_ptr<PendingParses> pending,
                           std::shared_ptr<std::atomic<std::uint64_t>> next_request_id,
                           std::chrono::milliseconds timeout)
    : provider_id_(std::move(provider_id)),
      events_(std::move(events)),
      pending_(std::move(pending)),
      next_request_id_(std::move(next_request_id)),
      timeout_(timeout) {}

ledger_core::Result<ledger_core::engine::parser::ParsedInput, EngineError> ParserBridge::parse(
    const ledger_core::store::Store& store, const std::filesystem::path& root) {
  auto files = ledger_core::engine::parser::snapshot(store);
  if (!files) return make_unexpected(std::move(files.error()));
  nlohmann::json files_value;
  try {
    // Serialising comes before the request is filed, so an exception here leaves no entry behind.
    files_value = ledger_core::engine::parsed::files_to_json(*files);
  } catch (const std::exception& e) {
    return make_unexpected(parser_failed(std::string("无法序列化文件快照：") + e.what()));
  }

  // fetch_add returns the value before the increment: with the counter at 5 this request gets 5
  // and the next one 6. The counter is shared, so bridges using the same one do not collide.
  const std::uint64_t request_id = next_request_id_->fetch_add(1);
  auto [reply_tx, reply_rx] = headless::Channel<ParseReply>::make();
  // Must precede the event: the answer may arrive on another thread before the send returns, and
  // would otherwise find no entry.
  pending_->insert(request_id, std::move(reply_tx));

  protocol::EventMessage event{"parser.invoke", nlohmann::json{{"files", std::move(files_value)},
                                                               {"providerId", provider_id_},
                                                               {"requestId", request_id},
                                                               {"root", root.string()}}};
  bool sent = false;
  try {
    // An empty callback, a false result and an exception all count as not sent.
    sent = events_ && events_(std::move(event));
  } catch (...) {
    sent = false;
  }
  if (!sent) {
    pending_->take(request_id);
    return make_unexpected(parser_failed("插件解析器不可用：UI 事件连接已断开"));
  }

  auto reply = reply_rx.recv_for(timeout_);
  if (!reply) {
    // Withdraws the request, so a late answer is refused by complete_parser_request.
    pending_->take(request_id);
    return make_unexpected(parser_failed("插件解析器超时"));
  }
  // The snapshot sent to the plugin is returned with the model, so both describe the same state of
  // the files.
  if (auto* model = std::get_if<ParsedLedger>(&*reply))
    return ledger_core::engine::parser::ParsedInput{std::move(*files), std::move(*model)};
  return make_unexpected(parser_failed(std::move(std::get<std::string>(*reply))));
}

}  // namespace ostrel::parser
