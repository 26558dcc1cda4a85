/*
 * Serves the commands that load a ledger and answer questions about it. A handler decodes and
 * checks its input, lets the bus reload a changed ledger, asks the bus for the writer, queries
 * that writer's engine and turns the result into rows. load instead builds a new writer and puts
 * it into the bus, while capabilities needs no ledger at all. Reload has to come before the writer
 * is fetched, so that the answer reflects the files as they are now.
 */
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bus/handlers.h"
#include "bus/views.h"
#include "ledger_commands/dto/requests.h"
#include "ledger_commands/dto/results.h"
#include "ledger_core/engine/engine.h"
#include "ledger_core/unicode.h"
#include "ledger_core/write/writer.h"

namespace ledger_commands::bus {

using error::CommandError;
using ledger_core::make_unexpected;
using ledger_core::write::Writer;

namespace {

// The conversion is lossy, so use the text for showing the root, not for opening files.
std::string root_text(const Writer& writer) {
  return ledger_core::unicode::to_utf8_lossy(writer.engine().root().native());
}

// Keeps the conversion of engine errors in one place for the handlers below.
CommandError engine_failure(ledger_core::engine::error::EngineError e) {
  return CommandError::from_engine(std::move(e));
}

}  // namespace

// Builds the writer and the response in locals and hands the writer to the bus near the end. If
// opening or loading fails, the ledger loaded earlier stays in place.
Handlers::Answer Handlers::load(CommandBus& bus, nlohmann::json input,
                                const context::CommandContext&) {
  auto request = parse_input<dto::LoadRequest>(std::move(input));
  if (!request) return make_unexpected(std::move(request.error()));
  auto store = bus.open_store(request->root);
  if (!store) return make_unexpected(std::move(store.error()));
  auto loaded = Writer::load_store(std::move(*store), bus.parser_);
  if (!loaded) return make_unexpected(engine_failure(std::move(loaded.error())));
  // The ledger has just been read with the bus's current parser, so no parser change is left
  // pending. This is reached after a successful load; a failed one leaves the flag as it was.
  bus.parser_changed_ = false;

  // The writer is put on the heap before references into it are taken. Moving the unique_ptr later
  // doesn't move the object, so engine stays valid.
  auto writer = std::make_unique<Writer>(std::move(*loaded));
  const auto& engine = writer->engine();
  dto::LoadResponse response;
  response.root = root_text(*writer);
  response.files.reserve(engine.files().size());
  for (const auto& file : engine.files())
    response.files.push_back(relative_file_path(file, engine.root()));
  response.accounts = account_rows(engine);
  response.diagnostics = diagnostic_rows(*writer);
  // Must follow the last use of the local writer, which is null after the move.
  bus.writer_ = std::move(writer);
  // Names the response member that holds the diagnostics instead of passing a separate copy of
  // them.
  return Outcome::make_reporting(std::move(response), &dto::LoadResponse::diagnostics);
}

Handlers::Answer Handlers::accounts(CommandBus& bus, nlohmann::json,
                                    const context::CommandContext&) {
  // No result is checked here; whether the ledger can be read is decided by the bus.writer() call
  // that follows.
  bus.reload_if_changed();
  auto writer = bus.writer();
  if (!writer) return make_unexpected(std::move(writer.error()));
  return Outcome::make(account_rows((*writer)->engine()), {});
}

Handlers::Answer Handlers::balance(CommandBus& bus, nlohmann::json input,
                                   const context::CommandContext&) {
  auto request = parse_input<dto::BalanceRequest>(std::move(input));
  if (!request) return make_unexpected(std::move(request.error()));
  // Dates are checked before the reload, so bad input is refused without touching the ledger.
  auto as_of = parse_date(request->as_of);
  if (!as_of) return make_unexpected(std::move(as_of.error()));
  bus.reload_if_changed();
  auto writer = bus.writer();
  if (!writer) return make_unexpected(std::move(writer.error()));
  auto amount = (*writer)->engine().balance(request->account, *as_of, request->currency);
  if (!amount) return make_unexpected(engine_failure(std::move(amount.error())));
  return Outcome::make(balance_row(*amount), {});
}

Handlers::Answer Handlers::entries(CommandBus& bus, nlohmann::json input,
                                   const context::CommandContext&) {
  auto request = parse_input<dto::EntriesRequest>(std::move(input));
  if (!request) return make_unexpected(std::move(request.error()));
  std::optional<ledger_core::Date> since;
  // Missing and empty text both leave since unset, which means no start date. Other text must
  // parse, or the command fails rather than listing everything.
  if (request->since && !request->since->empty()) {
    auto date = parse_date(*request->since);
    if (!date) return make_unexpected(std::move(date.error()));
    since = *date;
  }
  bus.reload_if_changed();
  auto writer = bus.writer();
  if (!writer) return make_unexpected(std::move(writer.error()));
  const auto& engine = (*writer)->engine();
  auto views = engine.entries(request->account, since);
  if (!views) return make_unexpected(engine_failure(std::move(views.error())));
  std::vector<dto::EntryRow> rows;
  rows.reserve(views->size());
  for (const auto& view : *views) rows.push_back(entry_row(view, engine.root()));
  return Outcome::make(std::move(rows), {});
}

Handlers::Answer Handlers::preview_calibration(CommandBus& bus, nlohmann::json input,
                                               const context::CommandContext&) {
  auto request = parse_input<dto::PreviewRequest>(std::move(input));
  if (!request) return make_unexpected(std::move(request.error()));
  auto day = parse_date(request->day);
  if (!day) return make_unexpected(std::move(day.error()));
  auto real = parse_amount(std::move(request->real));
  if (!real) return make_unexpected(std::move(real.error()));
  bus.reload_if_changed();
  auto writer = bus.writer();
  if (!writer) return make_unexpected(std::move(writer.error()));
  // The currency is moved out of real, so don't read real->currency below this line.
  ledger_core::engine::model::AmountView target{real->value, std::move(real->currency)};
  auto preview = (*writer)->engine().preview_calibration(request->account, *day, target);
  if (!preview) return make_unexpected(engine_failure(std::move(preview.error())));
  // The last field is a word, not a flag: exceeds_rounding true gives "difference", false gives
  // "rounding".
  dto::PreviewResponse response{balance_row(preview->balance), balance_row(preview->target),
                                preview->difference.to_string(),
                                preview->exceeds_rounding ? "difference" : "rounding"};
  return Outcome::make(response, {});
}

// Avoids a second copy of the rows: the payload and the envelope's diagnostics refer to the same
// record.
Handlers::Answer Handlers::diagnostics(CommandBus& bus, nlohmann::json,
                                       const context::CommandContext&) {
  bus.reload_if_changed();
  auto writer = bus.writer();
  if (!writer) return make_unexpected(std::move(writer.error()));
  auto payload =
      std::make_shared<detail::RecordPayload<dto::DiagnosticRows>>(diagnostic_rows(**writer));
  Outcome outcome;
  // The aliasing constructor shares ownership of the payload while pointing at the record inside
  // it, so the rows live as long as either pointer does. It must run before payload is moved away
  // below.
  outcome.shared_diagnostics =
      std::shared_ptr<const dto::DiagnosticRows>(payload, &payload->record());
  outcome.payload = std::move(payload);
  return outcome;
}

Handlers::Answer Handlers::doctor(CommandBus& bus, nlohmann::json, const context::CommandContext&) {
  dto::DoctorResponse response;
  response.api_version = 1;
  // Tests the member directly instead of calling bus.writer(), because a missing ledger is a valid
  // answer here: ledger_loaded and the other ledger fields are then left as the response was
  // created.
  if (bus.writer_ != nullptr) {
    bus.reload_if_changed();
    // A writer whose last reload failed is still reported, with the engine it holds.
    const Writer& writer = *bus.writer_;
    response.ledger_loaded = true;
    response.root = root_text(writer);
    response.account_count = writer.engine().accounts().size();
    response.diagnostics = diagnostic_rows(writer).rows();
  }
  // The rows are sent twice, in the response and as the envelope's diagnostics, so one set has to
  // be a copy.
  auto copy = response.diagnostics;
  return Outcome::make(response, std::move(copy));
}

// The filter sees the caller's context, so two callers may get different command lists.
Handlers::Answer Handlers::capabilities(CommandBus&, nlohmann::json,
                                        const context::CommandContext& caller) {
  dto::Capabilities response;
  response.api_version = 1;
  response.commands = descriptor::filter_for(core_catalogue(), caller);
  return Outcome::make(response, {});
}

}  // namespace ledger_commands::bus
