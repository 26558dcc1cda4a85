/*
 * Runs ledger commands by id and turns every result or exception into an answer. Each execute call
 * goes through run, which checks permission, rereads the ledger if the parser was changed, and
 * dispatches to a handler; the three differ only in the form of the answer. The bus owns at most
 * one writer, and handlers get at the ledger through it. A new parser is only recorded when set,
 * together with a flag that makes the next command or reload read the files again.
 */
#include <exception>
#include <map>
#include <string>
#include <utility>

#include "bus/handlers.h"
#include "ledger_commands/bus.h"
#include "ledger_commands/catalogue.h"
#include "ledger_core/engine/engine.h"
#include "ledger_core/store/local_store.h"
#include "ledger_core/unicode.h"
#include "ledger_core/write/writer.h"

namespace ledger_commands::bus {

using error::CommandError;
using ledger_core::engine::error::EngineError;
using ledger_core::write::Writer;

namespace {

CommandError read_unavailable() {
  return CommandError::make("read_unavailable", "账本读取不可用，请先修复文件或重新加载");
}

// Why an unloaded ledger cannot be read: a want of descriptors as what it is (nothing to fix in
// the files), anything else as unreadable.
CommandError unread(const Writer& writer) {
  if (const auto& shortage = writer.short_of_descriptors())
    return CommandError::from_engine(*shortage);
  return read_unavailable();
}

// The scopes of every core command by id.
const std::map<std::string, std::vector<descriptor::Scope>, std::less<>>& catalogue_scopes() {
  // Built on the first call and kept from then on. The transparent std::less<> lets authorize
  // search with a string_view without creating a std::string.
  static const auto scopes = [] {
    std::map<std::string, std::vector<descriptor::Scope>, std::less<>> by_id;
    // emplace keeps the first entry, so a repeated id would not replace the scopes already stored.
    for (const auto& d : core_catalogue()) by_id.emplace(d.id, d.scopes);
    return by_id;
  }();
  return scopes;
}

CommandResponse failure_response(CommandError error) {
  return CommandResponse::failure(std::move(error));
}

// The answer `answer` gives; whatever it throws is answered as the internal error, in the form
// `fail` makes of it.
template <class Answer, class Fail>
auto answered(Answer&& answer, Fail&& fail) noexcept -> decltype(answer()) {
  // In a noexcept function an escaping exception ends the process, so both catch clauses are
  // needed: the second takes thrown values that are not std::exception and have no text to pass
  // on.
  try {
    return answer();
  } catch (const std::exception& e) {
    return fail(CommandError::internal(e.what()));
  } catch (...) {
    return fail(CommandError::internal("unknown failure"));
  }
}

}  // namespace

// The catalogue is fixed, so it is built once rather than for every command.
const std::vector<descriptor::CommandDescriptor>& core_catalogue() {
  static const std::vector<descriptor::CommandDescriptor> catalogue =
      descriptor::core_descriptors();
  return catalogue;
}

CommandBus::CommandBus()
    : store_provider_(std::make_shared<ledger_core::store::LocalStoreProvider>()) {}
CommandBus::CommandBus(CommandBus&&) noexcept = default;
CommandBus& CommandBus::operator=(CommandBus&&) noexcept = default;
CommandBus::~CommandBus() = default;

// Consumes the bus and returns it, so settings can be chained on a temporary. open_store
// dereferences the provider without a check, so it must not be null.
CommandBus CommandBus::with_store_provider(
    std::shared_ptr<const ledger_core::store::StoreProvider> provider) && {
  store_provider_ = std::move(provider);
  return std::move(*this);
}

CommandBus CommandBus::with_market(market::MarketConfig market) && {
  market_ = std::move(market);
  return std::move(*this);
}

// An empty result means the call may go on. The UI principal needs no scopes, and an id outside
// the core catalogue passes as well, leaving dispatch to answer command_not_found if it has no
// handler.
std::optional<CommandError> authorize(std::string_view id, const context::CommandContext& caller) {
  if (caller.principal == context::Principal::Ui) return std::nullopt;
  const auto& catalogue = catalogue_scopes();
  auto it = catalogue.find(id);
  if (it == catalogue.end()) return std::nullopt;
  for (auto scope : it->second) {
    bool granted = false;
    // Each required scope must be held, not just one of them: for a command needing A and B, a
    // caller holding only A passes the first round and is refused in the second, with B named in
    // the message.
    for (auto held : caller.scopes) granted = granted || held == scope;
    if (!granted) {
      return CommandError::make("permission_denied",
                                "客户端 " + std::string(context::to_string(caller.principal)) +
                                    " 缺少 " + std::string(descriptor::to_string(scope)) + " 权限");
    }
  }
  return std::nullopt;
}

Result<Outcome, CommandError> CommandBus::run(std::string_view id, nlohmann::json input,
                                              const context::CommandContext& caller) {
  // Permission comes first, so a refused caller cannot set off a reload.
  if (auto denied = authorize(id, caller)) return ledger_core::make_unexpected(std::move(*denied));
  // "core.load" loads with the current override itself and clears the flag on success.
  if (id != "core.load") apply_pending_parser();
  return dispatch(id, std::move(input), caller);
}

CommandResponse CommandBus::execute(std::string_view id, nlohmann::json input,
                                    const context::CommandContext& caller) noexcept {
  return answered([&] { return wrap(run(id, std::move(input), caller)); }, failure_response);
}

std::string CommandBus::execute_text(std::string_view id, nlohmann::json input,
                                     const context::CommandContext& caller) noexcept {
  // A failure here must be text too, so the failure response is encoded as JSON before it is
  // returned.
  return answered([&] { return wrap_text(run(id, std::move(input), caller)); },
                  [](CommandError e) { return ledger_core::json::to_text(failure_response(e)); });
}

CommandResponse CommandBus::execute_written(std::string_view id, nlohmann::json input,
                                            const context::CommandContext& caller) noexcept {
  return answered([&] { return wrap_written(run(id, std::move(input), caller)); },
                  failure_response);
}

// Checks neither permission nor a pending parser; run does both beforehand.
Result<Outcome, CommandError> CommandBus::dispatch(std::string_view id, nlohmann::json input,
                                                   const context::CommandContext& caller) {
  const auto* handler = Handlers::find(id);
  if (handler == nullptr) return ledger_core::make_unexpected(CommandError::command_not_found(id));
  return (*handler)(*this, std::move(input), caller);
}

void CommandBus::set_parser(ParserPtr parser) {
  parser_ = std::move(parser);
  // With no writer there is nothing to read again, so the flag stays clear and the parser is
  // simply kept.
  parser_changed_ = writer_ != nullptr;
}

// Needs a writer, which both callers check first. Clearing parser_changed_ is left to them because
// they treat a failure differently.
Result<void, EngineError> CommandBus::reload_writer() {
  writer_->set_parser(parser_);
  return writer_->reload();
}

void CommandBus::apply_pending_parser() {
  if (!parser_changed_) return;
  // A failed reload leaves the writer unreadable; the next read says so.
  if (writer_ != nullptr) (void)reload_writer();
  // Cleared even when the reload failed, so that a broken ledger is not reread before every
  // command.
  parser_changed_ = false;
}

Result<void, CommandError> CommandBus::reload() {
  if (writer_ == nullptr) return ledger_core::make_unexpected(CommandError::ledger_not_loaded());
  auto reloaded = reload_writer();
  if (!reloaded)
    return ledger_core::make_unexpected(CommandError::from_engine(std::move(reloaded.error())));
  // Reached only on success: after a failure a pending parser change stays pending, and the next
  // command tries it again.
  parser_changed_ = false;
  return {};
}

void CommandBus::reload_if_changed() {
  if (writer_ != nullptr) (void)writer_->reload_if_changed();
}

// Having no ledger counts as unchanged, not as an error. The returned bool comes from
// reload_if_changed alone, after any pending parser has been applied.
Result<bool, CommandError> CommandBus::reload_if_externally_changed() {
  apply_pending_parser();
  if (writer_ == nullptr) return false;
  auto reloaded = writer_->reload_if_changed();
  if (!reloaded)
    return ledger_core::make_unexpected(CommandError::from_engine(std::move(reloaded.error())));
  return *reloaded;
}

// Tells apart no ledger at all from one that is present but could not be read. On success the
// pointer is not null and still belongs to the bus.
Result<const Writer*, CommandError> CommandBus::writer() const {
  if (writer_ == nullptr) return ledger_core::make_unexpected(CommandError::ledger_not_loaded());
  if (!writer_->loaded()) return ledger_core::make_unexpected(unread(*writer_));
  return writer_.get();
}

Result<Writer*, CommandError> CommandBus::writer_mut() {
  if (writer_ == nullptr) return ledger_core::make_unexpected(CommandError::ledger_not_loaded());
  // A load that only lacked descriptors is made again first, so that a write right after they
  // are freed is not refused.
  if (!writer_->loaded() && writer_->short_of_descriptors()) (void)writer_->reload();
  // The result of the retry above is dropped because loaded() settles it: if the ledger is still
  // unreadable, unread picks the error that fits.
  if (!writer_->loaded()) return ledger_core::make_unexpected(unread(*writer_));
  return writer_.get();
}

Result<std::shared_ptr<ledger_core::store::Store>, CommandError> CommandBus::open_store(
    const std::filesystem::path& root) const {
  auto store = store_provider_->open(root);
  if (!store) {
    return ledger_core::make_unexpected(
        CommandError::from_engine(EngineError::Io{root, std::move(store.error())}));
  }
  return std::move(*store);
}

// Asks only for a writer, not for loaded(), so assets can be opened while the ledger itself cannot
// be read.
Result<ledger_core::assets::LedgerAssets, CommandError> CommandBus::ledger_assets() const {
  if (writer_ == nullptr) return ledger_core::make_unexpected(CommandError::ledger_not_loaded());
  std::filesystem::path root =
      ledger_core::unicode::to_utf8_lossy(writer_->engine().root().native());
  auto store = open_store(root);
  if (!store) return ledger_core::make_unexpected(std::move(store.error()));
  return ledger_core::assets::LedgerAssets(std::move(*store));
}

}  // namespace ledger_commands::bus
