/*
 * Answers the raw file commands: read, write, delete and rename. Each handler decodes its request,
 * gets the writer from the bus and calls the matching writer operation, and a failure at any step
 * ends the command with a CommandError. The three that change files share file_written, which
 * turns the writer's result into the answer.
 */
#include <filesystem>
#include <utility>

#include "bus/handlers.h"
#include "bus/views.h"
#include "ledger_commands/dto/requests.h"
#include "ledger_commands/dto/results.h"
#include "ledger_core/engine/engine.h"
#include "ledger_core/write/writer.h"

namespace ledger_commands::bus {

using error::CommandError;
using ledger_core::make_unexpected;
using ledger_core::write::WriteResult;

namespace {

Handlers::Answer file_written(Result<WriteResult, ledger_core::engine::error::EngineError> result,
                              const std::filesystem::path& root) {
  if (!result) return make_unexpected(CommandError::from_engine(std::move(result.error())));
  auto response = file_write_response(*result, root);
  // The diagnostics are reported twice, inside the response record and beside it in the outcome,
  // so the outcome gets its own copy.
  auto copy = response.diagnostics;
  return Outcome::make(response, std::move(copy));
}

}  // namespace

// The raw file commands need a loaded ledger but not a readable one, so a journal file that
// breaks the ledger can still be read and repaired through them.

Handlers::Answer Handlers::file_read(CommandBus& bus, nlohmann::json input,
                                     const context::CommandContext&) {
  // Decoding comes before the writer is fetched, so malformed input is reported as such even when
  // no ledger is present.
  auto request = parse_input<dto::FileReadRequest>(std::move(input));
  if (!request) return make_unexpected(std::move(request.error()));
  auto writer = present_writer(bus);
  if (!writer) return make_unexpected(std::move(writer.error()));
  auto file = (*writer)->read_file(request->path);
  if (!file) return make_unexpected(CommandError::from_engine(std::move(file.error())));
  // The path is moved out of the request here, which is possible only because read_file has
  // already used it.
  dto::FileReadResponse response{std::move(request->path), std::move(file->text),
                                 std::move(file->fingerprint)};
  return Outcome::make(response, {});
}

Handlers::Answer Handlers::file_write(CommandBus& bus, nlohmann::json input,
                                      const context::CommandContext&) {
  auto request = parse_input<dto::FileWriteRequest>(std::move(input));
  if (!request) return make_unexpected(std::move(request.error()));
  auto writer = present_writer(bus);
  if (!writer) return make_unexpected(std::move(writer.error()));
  // auto makes a copy of the root, so building the answer does not depend on what the write does
  // to the engine.
  auto root = (*writer)->engine().root();
  // The expected fingerprint goes to the writer as given; nothing is compared here. file_read
  // returns a file's fingerprint along with its text.
  return file_written(
      (*writer)->write_file(request->path, request->text, request->expected_fingerprint), root);
}

Handlers::Answer Handlers::file_delete(CommandBus& bus, nlohmann::json input,
                                       const context::CommandContext&) {
  auto request = parse_input<dto::FileDeleteRequest>(std::move(input));
  if (!request) return make_unexpected(std::move(request.error()));
  auto writer = present_writer(bus);
  if (!writer) return make_unexpected(std::move(writer.error()));
  auto root = (*writer)->engine().root();
  // Unlike a write, a delete passes no expected fingerprint, only the path.
  return file_written((*writer)->delete_file(request->path), root);
}

Handlers::Answer Handlers::file_rename(CommandBus& bus, nlohmann::json input,
                                       const context::CommandContext&) {
  auto request = parse_input<dto::FileRenameRequest>(std::move(input));
  if (!request) return make_unexpected(std::move(request.error()));
  auto writer = present_writer(bus);
  if (!writer) return make_unexpected(std::move(writer.error()));
  auto root = (*writer)->engine().root();
  // Both paths go to the writer in one call, so a problem with either comes back as a single
  // engine error.
  return file_written((*writer)->rename_file(request->from, request->to), root);
}

}  // namespace ledger_commands::bus
