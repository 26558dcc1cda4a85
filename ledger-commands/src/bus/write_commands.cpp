/*
 * Serves the commands that change the ledger's entries and accounts. A handler decodes the JSON,
 * parses dates and amounts, and passes a small lambda to write_with, which gets the writable
 * writer from the bus and runs the lambda on it. written() then turns the result into the response
 * with its diagnostics. Input is fully checked before the writer is requested, so a bad date or
 * amount is refused without a write. init_ledger skips write_with because it works on a store, not
 * on a loaded ledger.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bus/handlers.h"
#include "bus/views.h"
#include "ledger_commands/dto/requests.h"
#include "ledger_commands/dto/results.h"
#include "ledger_core/domain.h"
#include "ledger_core/engine/engine.h"
#include "ledger_core/write/layout.h"
#include "ledger_core/write/writer.h"

namespace ledger_commands::bus {

using error::CommandError;
using ledger_core::make_unexpected;
using ledger_core::write::Writer;
using ledger_core::write::WriteResult;

namespace {

// The answer of every write: the response, and its diagnostics once more for the envelope.
Handlers::Answer written(Result<WriteResult, ledger_core::engine::error::EngineError> result,
                         const std::filesystem::path& root) {
  // A failed write returns here, before *result is read, and root isn't used.
  if (!result) return make_unexpected(CommandError::from_engine(std::move(result.error())));
  auto response = write_response(*result, root);
  // The diagnostics go out in two places, so a copy is made and then moved into the envelope.
  auto copy = response.diagnostics;
  return Outcome::make(response, std::move(copy));
}

// Runs one write on the loaded writer. The root is copied first: the write replaces the engine.
template <class Write>
Handlers::Answer write_with(CommandBus& bus, Write&& write) {
  // Asks for the writer through writer_mut() rather than the writer() used by the reads. If the
  // bus refuses, the lambda isn't run.
  auto writer = bus.writer_mut();
  if (!writer) return make_unexpected(std::move(writer.error()));
  // Plain auto makes this a copy. With auto& it could refer to an engine that the write has
  // replaced by the time written() uses it.
  auto root = (*writer)->engine().root();
  return written(write(**writer), root);
}

}  // namespace

// Works without a loaded ledger, since the store is opened from the root in the request. That same
// root is used to shorten the paths in the answer.
Handlers::Answer Handlers::init_ledger(CommandBus& bus, nlohmann::json input,
                                       const context::CommandContext&) {
  auto request = parse_input<dto::InitLedgerRequest>(std::move(input));
  if (!request) return make_unexpected(std::move(request.error()));
  auto day = parse_date(request->day);
  if (!day) return make_unexpected(std::move(day.error()));
  auto store = bus.open_store(request->root);
  if (!store) return make_unexpected(std::move(store.error()));
  // The new ledger is not loaded here: the caller runs "core.load" next.
  return written(ledger_core::write::init_ledger_store(**store, *day), request->root);
}

Handlers::Answer Handlers::add_entry(CommandBus& bus, nlohmann::json input,
                                     const context::CommandContext&) {
  auto request = parse_input<dto::AddEntryRequest>(std::move(input));
  if (!request) return make_unexpected(std::move(request.error()));
  auto date = parse_date(request->date);
  if (!date) return make_unexpected(std::move(date.error()));
  // Moves just the amount out of the request; the other fields are still intact and are moved one
  // by one below.
  auto amount = parse_amount(std::move(request->amount));
  if (!amount) return make_unexpected(std::move(amount.error()));
  ledger_core::write::EntryInput entry;
  entry.account = std::move(request->account);
  entry.description = std::move(request->description);
  entry.amount = amount->value;
  entry.currency = std::move(amount->currency);
  entry.date = *date;
  entry.counter_account = std::move(request->counter_account);
  entry.tags = std::move(request->tags);
  // The lambda captures by reference, which is sound because write_with runs it before returning
  // and doesn't keep it. The same holds for the handlers below.
  return write_with(bus, [&](Writer& writer) { return writer.add_entry(entry); });
}

// The request must outlive the write, as the lambda reads the account, currencies and metadata
// from it.
Handlers::Answer Handlers::create_account(CommandBus& bus, nlohmann::json input,
                                          const context::CommandContext&) {
  auto request = parse_input<dto::CreateAccountRequest>(std::move(input));
  if (!request) return make_unexpected(std::move(request.error()));
  auto day = parse_date(request->day);
  if (!day) return make_unexpected(std::move(day.error()));
  return write_with(bus, [&](Writer& writer) {
    return writer.create_account(request->account, request->currencies, *day, request->metadata);
  });
}

Handlers::Answer Handlers::update_account(CommandBus& bus, nlohmann::json input,
                                          const context::CommandContext&) {
  auto request = parse_input<dto::UpdateAccountRequest>(std::move(input));
  if (!request) return make_unexpected(std::move(request.error()));
  std::optional<ledger_core::Date> open_date;
  // A missing open_date is passed on as an empty optional. Empty text isn't treated as missing
  // here, unlike since in the entries command: it goes to parse_date like other text.
  if (request->open_date) {
    auto date = parse_date(*request->open_date);
    if (!date) return make_unexpected(std::move(date.error()));
    open_date = *date;
  }
  // Copies the request's metadata pairs into the writer's own patch type before the write starts.
  Writer::MetadataPatch patch(request->metadata.begin(), request->metadata.end());
  return write_with(bus, [&](Writer& writer) {
    return writer.update_account(request->account, open_date, request->currencies, patch);
  });
}

// Both names are passed to the writer as received; this handler makes no checks of its own on
// them.
Handlers::Answer Handlers::rename_account(CommandBus& bus, nlohmann::json input,
                                          const context::CommandContext&) {
  auto request = parse_input<dto::RenameAccountRequest>(std::move(input));
  if (!request) return make_unexpected(std::move(request.error()));
  return write_with(bus, [&](Writer& writer) {
    return writer.rename_account(request->account, request->new_account);
  });
}

// The day is required and has to parse before the writer is asked for.
Handlers::Answer Handlers::close_account(CommandBus& bus, nlohmann::json input,
                                         const context::CommandContext&) {
  auto request = parse_input<dto::CloseAccountRequest>(std::move(input));
  if (!request) return make_unexpected(std::move(request.error()));
  auto day = parse_date(request->day);
  if (!day) return make_unexpected(std::move(day.error()));
  return write_with(bus,
                    [&](Writer& writer) { return writer.close_account(request->account, *day); });
}

// Takes no date, in contrast to close_account.
Handlers::Answer Handlers::reopen_account(CommandBus& bus, nlohmann::json input,
                                          const context::CommandContext&) {
  auto request = parse_input<dto::ReopenAccountRequest>(std::move(input));
  if (!request) return make_unexpected(std::move(request.error()));
  return write_with(bus, [&](Writer& writer) { return writer.reopen_account(request->account); });
}

// Gathers the measured amount and its splits into one CalibrationInput, so the writer receives the
// calibration as a single write.
Handlers::Answer Handlers::calibrate(CommandBus& bus, nlohmann::json input,
                                     const context::CommandContext&) {
  auto request = parse_input<dto::CalibrateRequest>(std::move(input));
  if (!request) return make_unexpected(std::move(request.error()));
  auto day = parse_date(request->day);
  if (!day) return make_unexpected(std::move(day.error()));
  auto real = parse_amount(std::move(request->real));
  if (!real) return make_unexpected(std::move(real.error()));
  std::vector<Writer::Split> splits;
  splits.reserve(request->splits.size());
  for (auto& split : request->splits) {
    // A split may leave its amount out: missing or blank text gives an empty optional and is still
    // passed on as a split. Unreadable text ends the whole command before anything is written,
    // even if earlier splits were fine.
    auto amount = parse_split_amount(split.amount);
    if (!amount) return make_unexpected(std::move(amount.error()));
    // Dereferencing amount gives the optional inside the Result, not a number, so a split without
    // an amount keeps that state.
    splits.push_back(
        Writer::Split{std::move(split.description), *amount, std::move(split.counter_account)});
  }
  Writer::CalibrationInput calibration;
  calibration.account = std::move(request->account);
  calibration.date = *day;
  // The value and the currency come from the same parsed amount; the currency is moved, so real
  // shouldn't be read after the next line.
  calibration.real = real->value;
  calibration.currency = std::move(real->currency);
  calibration.splits = std::move(splits);
  calibration.pad_remainder = request->pad_remainder;
  return write_with(bus, [&](Writer& writer) { return writer.calibrate(calibration); });
}

Handlers::Answer Handlers::remove_pad(CommandBus& bus, nlohmann::json input,
                                      const context::CommandContext&) {
  auto request = parse_input<dto::RemovePadRequest>(std::move(input));
  if (!request) return make_unexpected(std::move(request.error()));
  auto day = parse_date(request->day);
  if (!day) return make_unexpected(std::move(day.error()));
  // The request names the calibration day; its balance assertion stands on the day after.
  auto assertion_day = ledger_core::domain::next_day(*day);
  return write_with(bus, [&](Writer& writer) {
    return writer.remove_pad(request->account, assertion_day, request->currency);
  });
}

}  // namespace ledger_commands::bus
